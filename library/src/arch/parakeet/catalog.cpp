// The parakeet weight catalog, bound in table order.
#include <cstdio>

#include "arch/parakeet/catalog.h"
#include "catalog_binder.h"
#include "log.h"
#include "weights.h"

namespace velora {
namespace parakeet {
namespace {

constexpr const char *k_caller = "parakeet";
constexpr int64_t k_predictor_layer_tensors = 3;

// Tensors of one encoder block: 26 (the ten norm weights and biases, nine matrices, two position
// biases, three convolutions and the convolution norm's weight and bias), the 11 biases with
// use_bias and the running statistics of a batch norm.
int64_t block_tensors(const ParakeetHParams &hp) {
    return 26 + (hp.use_bias ? 11 : 0) + (hp.conv_norm_type == conv_norm_batch ? 2 : 0);
}

const std::vector<ggml_type> &f32_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32};
    return t;
}
const std::vector<ggml_type> &conv_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_F16};
    return t;
}
const std::vector<ggml_type> &linear_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

struct Binder {
    ggml_context *ctx;
    const char *prefix = "";       // put before every name (an embedded model's tensors)
    const char *caller = k_caller; // opens the refusal lines
    const char *missing = nullptr; // format of the line for a missing tensor (its full name)
    bool ok = true;

    ggml_tensor *get(const char *name, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) {
        if (!ok) return nullptr;
        char full[192];
        std::snprintf(full, sizeof full, "%s%s", prefix, name);
        if (missing != nullptr && ggml_get_tensor(ctx, full) == nullptr) {
            log_msg(VELORA_LOG_ERROR, missing, full);
            ok = false;
            return nullptr;
        }
        ggml_tensor *t = weights::find_tensor(ctx, full, types, ne, caller);
        if (t == nullptr) ok = false;
        return t;
    }
    ggml_tensor *getf(const std::vector<ggml_type> &types, const std::vector<int64_t> &ne, const char *fmt, int i,
                      const char *suffix) {
        char name[128];
        std::snprintf(name, sizeof name, fmt, i, suffix);
        return get(name, types, ne);
    }
    // A pointwise convolution stored either as a 2-D linear weight or as a [1, in, out] kernel.
    ggml_tensor *pointwise(const char *name, int64_t in, int64_t out) {
        if (!ok) return nullptr;
        char full[192];
        std::snprintf(full, sizeof full, "%s%s", prefix, name);
        const ggml_tensor *t = ggml_get_tensor(ctx, full);
        if (t != nullptr && ggml_n_dims(t) == 2) return get(name, linear_types(), {in, out});
        return get(name, conv_types(), {1, in, out});
    }
};

void bind_pre_encode(Binder &b, const ParakeetHParams &hp, conformer::PreEncodeView &v) {
    const int64_t c = hp.subsampling_channels, d = hp.d_model;
    const int64_t f3 = hp.subsampled_length(hp.frontend.num_mels);
    v.conv0_w = b.get("enc.pre_encode.conv.0.weight", conv_types(), {3, 3, 1, c});
    v.conv0_b = b.get("enc.pre_encode.conv.0.bias", f32_types(), {c});
    v.conv2_w = b.get("enc.pre_encode.conv.2.weight", conv_types(), {3, 3, 1, c});
    v.conv2_b = b.get("enc.pre_encode.conv.2.bias", f32_types(), {c});
    v.conv3_w = b.get("enc.pre_encode.conv.3.weight", conv_types(), {1, 1, c, c});
    v.conv3_b = b.get("enc.pre_encode.conv.3.bias", f32_types(), {c});
    v.conv5_w = b.get("enc.pre_encode.conv.5.weight", conv_types(), {3, 3, 1, c});
    v.conv5_b = b.get("enc.pre_encode.conv.5.bias", f32_types(), {c});
    v.conv6_w = b.get("enc.pre_encode.conv.6.weight", conv_types(), {1, 1, c, c});
    v.conv6_b = b.get("enc.pre_encode.conv.6.bias", f32_types(), {c});
    v.out_w = b.get("enc.pre_encode.out.weight", linear_types(), {c * f3, d});
    v.out_b = b.get("enc.pre_encode.out.bias", f32_types(), {d});
}

void bind_block(Binder &b, const ParakeetHParams &hp, int i, ParakeetBlock &k) {
    const int64_t d = hp.d_model, f = hp.d_ff, dh = hp.d_model / hp.n_heads;
    const bool bias = hp.use_bias;
    const char *x = "enc.blocks.%d.%s";
    auto norm = [&](const char *s) { return b.getf(f32_types(), {d}, x, i, s); };
    auto lin = [&](const char *s, int64_t in, int64_t out) { return b.getf(linear_types(), {in, out}, x, i, s); };
    auto vec = [&](const char *s, int64_t n) { return bias ? b.getf(f32_types(), {n}, x, i, s) : nullptr; };

    k.norm_ff1_w = norm("norm_ff1.weight");
    k.norm_ff1_b = norm("norm_ff1.bias");
    k.ff1_linear1_w = lin("ff1.linear1.weight", d, f);
    k.ff1_linear1_b = vec("ff1.linear1.bias", f);
    k.ff1_linear2_w = lin("ff1.linear2.weight", f, d);
    k.ff1_linear2_b = vec("ff1.linear2.bias", d);
    k.norm_attn_w = norm("norm_attn.weight");
    k.norm_attn_b = norm("norm_attn.bias");
    k.linear_q_w = lin("attn.linear_q.weight", d, d);
    k.linear_q_b = vec("attn.linear_q.bias", d);
    k.linear_k_w = lin("attn.linear_k.weight", d, d);
    k.linear_k_b = vec("attn.linear_k.bias", d);
    k.linear_v_w = lin("attn.linear_v.weight", d, d);
    k.linear_v_b = vec("attn.linear_v.bias", d);
    k.linear_out_w = lin("attn.linear_out.weight", d, d);
    k.linear_out_b = vec("attn.linear_out.bias", d);
    k.linear_pos_w = lin("attn.linear_pos.weight", d, d);
    k.pos_bias_u = b.getf(f32_types(), {dh, hp.n_heads}, x, i, "attn.pos_bias_u");
    k.pos_bias_v = b.getf(f32_types(), {dh, hp.n_heads}, x, i, "attn.pos_bias_v");
    k.norm_conv_w = norm("norm_conv.weight");
    k.norm_conv_b = norm("norm_conv.bias");
    char name[128];
    std::snprintf(name, sizeof name, x, i, "conv.pointwise1.weight");
    k.pointwise1_w = b.pointwise(name, d, 2 * d);
    k.pointwise1_b = vec("conv.pointwise1.bias", 2 * d);
    k.depthwise_w = b.getf(conv_types(), {hp.conv_kernel, 1, d}, x, i, "conv.depthwise.weight");
    k.depthwise_b = vec("conv.depthwise.bias", d);
    std::snprintf(name, sizeof name, x, i, "conv.pointwise2.weight");
    k.pointwise2_w = b.pointwise(name, d, d);
    k.pointwise2_b = vec("conv.pointwise2.bias", d);
    k.bn_w = norm("conv.bn.weight");
    k.bn_b = norm("conv.bn.bias");
    if (hp.conv_norm_type == conv_norm_batch) {
        k.bn_mean = norm("conv.bn.running_mean");
        k.bn_var = norm("conv.bn.running_var");
    }
    k.norm_ff2_w = norm("norm_ff2.weight");
    k.norm_ff2_b = norm("norm_ff2.bias");
    k.ff2_linear1_w = lin("ff2.linear1.weight", d, f);
    k.ff2_linear1_b = vec("ff2.linear1.bias", f);
    k.ff2_linear2_w = lin("ff2.linear2.weight", f, d);
    k.ff2_linear2_b = vec("ff2.linear2.bias", d);
    k.norm_out_w = norm("norm_out.weight");
    k.norm_out_b = norm("norm_out.bias");
}

velora_status bind_ctc(Binder &b, ParakeetHParams &hp, ParakeetWeights &w) {
    const ggml_tensor *t = ggml_get_tensor(b.ctx, "head.ctc.weight");
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        return VELORA_ERR_GGUF_LOAD;
    }
    const int64_t n = t->ne[2];
    if (n <= 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return VELORA_ERR_GGUF_LOAD;
    }
    w.ctc_w = b.get("head.ctc.weight", linear_types(), {1, hp.d_model, n});
    w.ctc_b = b.get("head.ctc.bias", f32_types(), {n});
    if (!b.ok) return VELORA_ERR_GGUF_LOAD;
    hp.ctc_vocab_size = static_cast<int32_t>(n);
    return VELORA_OK;
}

void bind_transducer(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t h = hp.predictor.hidden, v = hp.predictor.vocab, d = hp.d_model, j = hp.joint.hidden;
    const int64_t n_out = v + hp.joint.num_extra_outputs;
    w.predictor.embed = b.get("pred.embed.weight", linear_types(), {h, v});
    if (!b.ok) return;
    if (!catalog::layers_fit(b.ctx, k_caller, "stt.parakeet.predictor.n_layers", hp.predictor.n_layers,
                             k_predictor_layer_tensors)) {
        b.ok = false;
        return;
    }
    w.predictor.layers.resize(static_cast<size_t>(hp.predictor.n_layers));
    for (int i = 0; i < hp.predictor.n_layers; ++i) {
        auto &l = w.predictor.layers[static_cast<size_t>(i)];
        l.wx = b.getf(linear_types(), {h, 4 * h}, "pred.lstm.%d.%s", i, "Wx");
        l.wh = b.getf(linear_types(), {h, 4 * h}, "pred.lstm.%d.%s", i, "Wh");
        l.bias = b.getf(f32_types(), {4 * h}, "pred.lstm.%d.%s", i, "bias");
    }
    w.joint_enc_w = b.get("joint.enc.weight", linear_types(), {d, j});
    w.joint_enc_b = b.get("joint.enc.bias", f32_types(), {j});
    w.joint_pred_w = b.get("joint.pred.weight", linear_types(), {h, j});
    w.joint_pred_b = b.get("joint.pred.bias", f32_types(), {j});
    w.joint_out_w = b.get("joint.out.weight", linear_types(), {j, n_out});
    w.joint_out_b = b.get("joint.out.bias", f32_types(), {n_out});
}

void bind_extras(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t d = hp.d_model;
    if (hp.has_prompt) {
        const int64_t p = hp.prompt.num_prompts, q = hp.prompt.hidden;
        w.prompt_w0 = b.get("prompt.mlp.0.weight", linear_types(), {d + p, q});
        w.prompt_b0 = b.get("prompt.mlp.0.bias", f32_types(), {q});
        w.prompt_w2 = b.get("prompt.mlp.2.weight", linear_types(), {q, d});
        w.prompt_b2 = b.get("prompt.mlp.2.bias", f32_types(), {d});
    }
    if (hp.has_spk_kernel) {
        for (int32_t layer : hp.spk_kernel_layers) {
            ParakeetSpkKernel k;
            k.layer = layer;
            k.w0 = b.getf(linear_types(), {d, d}, "enc.spk_kernel.%d.%s", layer, "0.weight");
            k.b0 = b.getf(f32_types(), {d}, "enc.spk_kernel.%d.%s", layer, "0.bias");
            k.w3 = b.getf(linear_types(), {d, d}, "enc.spk_kernel.%d.%s", layer, "3.weight");
            k.b3 = b.getf(f32_types(), {d}, "enc.spk_kernel.%d.%s", layer, "3.bias");
            k.has_bg = hp.add_bg_spk_kernel;
            if (k.has_bg) {
                k.bg_w0 = b.getf(linear_types(), {d, d}, "enc.bg_spk_kernel.%d.%s", layer, "0.weight");
                k.bg_b0 = b.getf(f32_types(), {d}, "enc.bg_spk_kernel.%d.%s", layer, "0.bias");
                k.bg_w3 = b.getf(linear_types(), {d, d}, "enc.bg_spk_kernel.%d.%s", layer, "3.weight");
                k.bg_b3 = b.getf(f32_types(), {d}, "enc.bg_spk_kernel.%d.%s", layer, "3.bias");
            }
            w.spk_kernels.push_back(k);
        }
    }
    if (hp.has_vad_head) {
        const int64_t hv = hp.vad.hidden, kk = hp.vad.context_kernel;
        w.vad_proj_w = b.get("vad.proj.weight", conv_types(), {1, d, hv});
        w.vad_proj_b = b.get("vad.proj.bias", f32_types(), {hv});
        w.vad_ctx_w = b.get("vad.ctx.weight", conv_types(), {kk, hv, hv});
        w.vad_ctx_b = b.get("vad.ctx.bias", f32_types(), {hv});
        w.vad_out_w = b.get("vad.out.weight", conv_types(), {1, hv, 1});
        w.vad_out_b = b.get("vad.out.bias", f32_types(), {1});
    }
}

} // namespace

conformer::BlockView ParakeetBlock::view(int32_t conv_norm_type) const {
    conformer::BlockView v;
    v.norm_ff1_w = norm_ff1_w;
    v.norm_ff1_b = norm_ff1_b;
    v.ff1_linear1_w = ff1_linear1_w;
    v.ff1_linear1_b = ff1_linear1_b;
    v.ff1_linear2_w = ff1_linear2_w;
    v.ff1_linear2_b = ff1_linear2_b;
    v.norm_attn_w = norm_attn_w;
    v.norm_attn_b = norm_attn_b;
    v.linear_q_w = linear_q_w;
    v.linear_q_b = linear_q_b;
    v.linear_k_w = linear_k_w;
    v.linear_k_b = linear_k_b;
    v.linear_v_w = linear_v_w;
    v.linear_v_b = linear_v_b;
    v.linear_out_w = linear_out_w;
    v.linear_out_b = linear_out_b;
    v.linear_pos_w = linear_pos_w;
    v.pos_bias_u = pos_bias_u;
    v.pos_bias_v = pos_bias_v;
    v.norm_conv_w = norm_conv_w;
    v.norm_conv_b = norm_conv_b;
    v.pointwise1_w = pointwise1_w;
    v.pointwise1_b = pointwise1_b;
    v.depthwise_w = depthwise_w;
    v.depthwise_b = depthwise_b;
    v.pointwise2_w = pointwise2_w;
    v.pointwise2_b = pointwise2_b;
    if (conv_norm_type == conv_norm_layer) {
        v.conv_ln_w = bn_w;
        v.conv_ln_b = bn_b;
    } else {
        v.bn_scale = bn_scale;
        v.bn_shift = bn_shift;
    }
    v.norm_ff2_w = norm_ff2_w;
    v.norm_ff2_b = norm_ff2_b;
    v.ff2_linear1_w = ff2_linear1_w;
    v.ff2_linear1_b = ff2_linear1_b;
    v.ff2_linear2_w = ff2_linear2_w;
    v.ff2_linear2_b = ff2_linear2_b;
    v.norm_out_w = norm_out_w;
    v.norm_out_b = norm_out_b;
    return v;
}

velora_status bind_encoder_weights(ggml_context *ctx, const ParakeetHParams &hp, ParakeetWeights &w, const char *prefix,
                                   const char *caller, const char *missing_line) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Binder b{ctx, prefix != nullptr ? prefix : "", caller != nullptr ? caller : k_caller, missing_line};
    bind_pre_encode(b, hp, w.pre_encode);
    w.blocks.resize(static_cast<size_t>(hp.n_layers));
    for (int i = 0; i < hp.n_layers && b.ok; ++i)
        bind_block(b, hp, i, w.blocks[static_cast<size_t>(i)]);
    return b.ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

velora_status build_parakeet_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    w = ParakeetWeights{};
    if (!catalog::layers_fit(ctx, k_caller, "stt.parakeet.encoder.n_layers", hp.n_layers, block_tensors(hp)))
        return VELORA_ERR_GGUF_LOAD;
    velora_status st = bind_encoder_weights(ctx, hp, w, "", k_caller);
    if (st != VELORA_OK) return st;
    Binder b{ctx};
    if (hp.head_kind == head_ctc) {
        const velora_status st = bind_ctc(b, hp, w);
        if (st != VELORA_OK) return st;
    } else {
        bind_transducer(b, hp, w);
    }
    bind_extras(b, hp, w);
    return b.ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace parakeet
} // namespace velora
