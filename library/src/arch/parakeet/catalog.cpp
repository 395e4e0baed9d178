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
// Must match the number of get_layer calls per layer in bind_transducer, since layers_fit is given
// this count.
constexpr int64_t k_predictor_layer_tensors = 3;

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

// Takes the class count from the weight's third dimension, which is why the tensor is looked up
// before it is bound, and then requires a bias of the same length. A weight of {1, 1024, 1025}
// gives 1025 classes. hp.ctc_vocab_size is written only once both tensors are bound.
velora_status bind_ctc(Binder &b, ParakeetHParams &hp, ParakeetWeights &w) {
    const ggml_tensor *t = ggml_get_tensor(b.context(), "head.ctc.weight");
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        return VELORA_ERR_GGUF_LOAD;
    }
    const int64_t n = t->ne[2];
    if (n <= 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
        return VELORA_ERR_GGUF_LOAD;
    }
    w.ctc_w = b.get("head.ctc.weight", k_matrix, {1, hp.d_model, n});
    w.ctc_b = b.get("head.ctc.bias", k_f32, {n});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    hp.ctc_vocab_size = static_cast<int32_t>(n);
    return VELORA_OK;
}

// Returns no status: a failure stays in the binder, where build_parakeet_weights finds it through
// b.ok().
void bind_transducer(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t h = hp.predictor.hidden, v = hp.predictor.vocab, d = hp.d_model, j = hp.joint.hidden;
    const int64_t n_out = v + hp.joint.num_extra_outputs;
    w.predictor.embed = b.get("pred.embed.weight", k_matrix, {h, v});
    if (!b.ok()) return;
    // The layer count is tested before it sizes the vector and drives the loop. A rejected count
    // marks the binder as failed and leaves the layers empty.
    if (!catalog::layers_fit(b.context(), k_caller, "stt.parakeet.predictor.n_layers", hp.predictor.n_layers,
                             k_predictor_layer_tensors)) {
        b.fail();
        return;
    }
    w.predictor.layers.resize(static_cast<size_t>(hp.predictor.n_layers));
    for (int i = 0; i < hp.predictor.n_layers; ++i) {
        auto &l = w.predictor.layers[static_cast<size_t>(i)];
        // One matrix covers the four gate parts of an LSTM, hence 4 * h: with h = 640 the expected
        // shape is {640, 2560}.
        l.wx = b.get_layer(k_matrix, {h, 4 * h}, "pred.lstm.%d.%s", i, "Wx");
        l.wh = b.get_layer(k_matrix, {h, 4 * h}, "pred.lstm.%d.%s", i, "Wh");
        l.bias = b.get_layer(k_f32, {4 * h}, "pred.lstm.%d.%s", i, "bias");
    }
    // Encoder width d and predictor width h are both projected to j, the width the output layer
    // reads. With v = 1025 and 5 extra outputs, that layer has 1030 outputs.
    w.joint_enc_w = b.get("joint.enc.weight", k_matrix, {d, j});
    w.joint_enc_b = b.get("joint.enc.bias", k_f32, {j});
    w.joint_pred_w = b.get("joint.pred.weight", k_matrix, {h, j});
    w.joint_pred_b = b.get("joint.pred.bias", k_f32, {j});
    w.joint_out_w = b.get("joint.out.weight", k_matrix, {j, n_out});
    w.joint_out_b = b.get("joint.out.bias", k_f32, {n_out});
}

// Each optional part depends on its own flag in hp. A part whose flag is off is not looked up, so
// a file without it still binds.
void bind_extras(Binder &b, const ParakeetHParams &hp, ParakeetWeights &w) {
    const int64_t d = hp.d_model;
    if (hp.has_prompt) {
        const int64_t p = hp.prompt.num_prompts, q = hp.prompt.hidden;
        // The input is p values wider than the encoder output, and the second layer returns to
        // width d.
        w.prompt_w0 = b.get("prompt.mlp.0.weight", k_matrix, {d + p, q});
        w.prompt_b0 = b.get("prompt.mlp.0.bias", k_f32, {q});
        w.prompt_w2 = b.get("prompt.mlp.2.weight", k_matrix, {q, d});
        w.prompt_b2 = b.get("prompt.mlp.2.bias", k_f32, {d});
    }
    if (hp.has_spk_kernel) {
        for (int32_t layer : hp.spk_kernel_layers) {
            ParakeetSpkKernel k;
            k.layer = layer;
            k.w0 = b.get_layer(k_matrix, {d, d}, "enc.spk_kernel.%d.%s", layer, "0.weight");
            k.b0 = b.get_layer(k_f32, {d}, "enc.spk_kernel.%d.%s", layer, "0.bias");
            k.w3 = b.get_layer(k_matrix, {d, d}, "enc.spk_kernel.%d.%s", layer, "3.weight");
            k.b3 = b.get_layer(k_f32, {d}, "enc.spk_kernel.%d.%s", layer, "3.bias");
            // Stored with the kernel to record whether the background tensors were requested for
            // this layer.
            k.has_bg = hp.add_bg_spk_kernel;
            if (k.has_bg) {
                k.bg_w0 = b.get_layer(k_matrix, {d, d}, "enc.bg_spk_kernel.%d.%s", layer, "0.weight");
                k.bg_b0 = b.get_layer(k_f32, {d}, "enc.bg_spk_kernel.%d.%s", layer, "0.bias");
                k.bg_w3 = b.get_layer(k_matrix, {d, d}, "enc.bg_spk_kernel.%d.%s", layer, "3.weight");
                k.bg_b3 = b.get_layer(k_f32, {d}, "enc.bg_spk_kernel.%d.%s", layer, "3.bias");
            }
            w.spk_kernels.push_back(k);
        }
    }
    if (hp.has_vad_head) {
        const int64_t hv = hp.vad.hidden, kk = hp.vad.context_kernel;
        // Shapes read kernel, input channels, output channels: d to hv, then hv to hv across kk
        // frames, then hv to one value.
        w.vad_proj_w = b.get("vad.proj.weight", k_conv, {1, d, hv});
        w.vad_proj_b = b.get("vad.proj.bias", k_f32, {hv});
        w.vad_ctx_w = b.get("vad.ctx.weight", k_conv, {kk, hv, hv});
        w.vad_ctx_b = b.get("vad.ctx.bias", k_f32, {hv});
        w.vad_out_w = b.get("vad.out.weight", k_conv, {1, hv, 1});
        w.vad_out_b = b.get("vad.out.bias", k_f32, {1});
    }
}

} // namespace

velora_status build_parakeet_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Drops handles from an earlier call, so spk_kernels does not gather entries twice. A null
    // context returns before this and leaves w untouched.
    w = ParakeetWeights{};
    if (!catalog::layers_fit(ctx, k_caller, "stt.parakeet.encoder.n_layers", hp.n_layers,
                             fastconformer::block_tensors(hp)))
        return VELORA_ERR_GGUF_LOAD;
    velora_status st = fastconformer::bind_encoder_weights(ctx, hp, w, "", k_caller);
    if (st != VELORA_OK) return st;
    Binder b(ctx, k_caller);
    // Any kind other than head_ctc is bound as a transducer. A CTC failure returns at once, while
    // a transducer failure still passes through bind_extras and is reported by the final b.ok().
    if (hp.head_kind == head_ctc) {
        const velora_status st = bind_ctc(b, hp, w);
        if (st != VELORA_OK) return st;
    } else {
        bind_transducer(b, hp, w);
    }
    bind_extras(b, hp, w);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace parakeet
} // namespace velora
