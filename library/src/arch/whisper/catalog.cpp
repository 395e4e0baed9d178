#include "arch/whisper/catalog.h"

#include <cstdio>

#include "log.h"
#include "weights.h"

namespace velora {
namespace whisper {
namespace {

constexpr const char *k_caller = "whisper";

const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> k_matrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                         GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                         GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Binds tensors one after another and remembers the first refusal.
class Binder {
  public:
    explicit Binder(ggml_context *ctx) : ctx_(ctx) {}

    bool ok() const { return ok_; }

    void bind(ggml_tensor *&slot, const char *name, const std::vector<ggml_type> &types,
              const std::vector<int64_t> &shape) {
        if (!ok_) return;
        slot = weights::find_tensor(ctx_, name, types, shape, k_caller);
        if (slot == nullptr) ok_ = false;
    }

    // A per-layer name: the format holds one "%d".
    void bind_layer(ggml_tensor *&slot, const char *format, int layer, const std::vector<ggml_type> &types,
                    const std::vector<int64_t> &shape) {
        if (!ok_) return;
        thread_local char name[128];
        std::snprintf(name, sizeof name, format, layer);
        bind(slot, name, types, shape);
    }

  private:
    ggml_context *ctx_;
    bool ok_ = true;
};

constexpr int64_t k_encoder_block_tensors = 15;
constexpr int64_t k_decoder_block_tensors = 24;

int64_t count_tensors(ggml_context *ctx) {
    int64_t n = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
        ++n;
    return n;
}

// A layer count is taken from the file before any of its tensors is looked up; one whose blocks
// need more tensors than the model holds is refused before the per-layer records are made.
bool layers_fit(ggml_context *ctx, const char *key, int32_t n_layers, int64_t tensors_per_layer) {
    const int64_t held = count_tensors(ctx);
    const int64_t needed = static_cast<int64_t>(n_layers) * tensors_per_layer;
    if (n_layers >= 0 && needed <= held) return true;
    log_msg(VELORA_LOG_ERROR, "%s: %s=%d needs %lld layer tensors but the model holds only %lld tensors", k_caller, key,
            n_layers, static_cast<long long>(needed), static_cast<long long>(held));
    return false;
}

} // namespace

velora_status build_whisper_encoder_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t D = hp.encoder.d_model, F = hp.encoder.ffn_dim, M = hp.encoder.num_mel_bins;
    const int64_t N = hp.frontend.n_fft, P = hp.encoder.max_source_positions;
    Binder b(ctx);
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {N / 2 + 1, M});
    b.bind(w.window, "frontend.window", k_f32, {N});
    b.bind(w.conv0_w, "enc.conv.0.weight", k_conv, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_conv, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {D, P});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", k_f32, {D});
    b.bind(w.enc_final_norm_b, "enc.final_norm.bias", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!layers_fit(ctx, "stt.whisper.encoder.n_layers", hp.encoder.n_layers, k_encoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;

    w.enc_blocks.assign(static_cast<size_t>(hp.encoder.n_layers), WhisperEncBlock{});
    for (int i = 0; i < hp.encoder.n_layers && b.ok(); ++i) {
        WhisperEncBlock &k = w.enc_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.attn_norm_w, "enc.blocks.%d.norm_attn.weight", i, k_f32, {D});
        b.bind_layer(k.attn_norm_b, "enc.blocks.%d.norm_attn.bias", i, k_f32, {D});
        b.bind_layer(k.attn_q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_q_b, "enc.blocks.%d.attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.attn_k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_v_b, "enc.blocks.%d.attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.attn_out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.attn_out_b, "enc.blocks.%d.attn.out.bias", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_w, "enc.blocks.%d.norm_ffn.weight", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_b, "enc.blocks.%d.norm_ffn.bias", i, k_f32, {D});
        b.bind_layer(k.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, k_matrix, {D, F});
        b.bind_layer(k.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, k_f32, {F});
        b.bind_layer(k.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, k_matrix, {F, D});
        b.bind_layer(k.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, k_f32, {D});
    }
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

velora_status build_whisper_weights(ggml_context *ctx, const WhisperHParams &hp, WhisperWeights &w) {
    const velora_status st = build_whisper_encoder_weights(ctx, hp, w);
    if (st != VELORA_OK) return st;
    const int64_t D = hp.decoder.d_model, F = hp.decoder.ffn_dim, V = hp.decoder.vocab_size;
    const int64_t P = hp.decoder.max_target_positions;
    Binder b(ctx);
    b.bind(w.dec_token_embd, "dec.token_embd.weight", k_matrix, {D, V});
    b.bind(w.dec_pos_emb, "dec.pos_emb.weight", k_f32, {D, P});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {D});
    b.bind(w.dec_final_norm_b, "dec.final_norm.bias", k_f32, {D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!layers_fit(ctx, "stt.whisper.decoder.n_layers", hp.decoder.n_layers, k_decoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;

    w.dec_blocks.assign(static_cast<size_t>(hp.decoder.n_layers), WhisperDecBlock{});
    for (int i = 0; i < hp.decoder.n_layers && b.ok(); ++i) {
        WhisperDecBlock &k = w.dec_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.self_norm_w, "dec.blocks.%d.norm_self.weight", i, k_f32, {D});
        b.bind_layer(k.self_norm_b, "dec.blocks.%d.norm_self.bias", i, k_f32, {D});
        b.bind_layer(k.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.self_q_b, "dec.blocks.%d.self_attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.self_v_b, "dec.blocks.%d.self_attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.self_out_b, "dec.blocks.%d.self_attn.out.bias", i, k_f32, {D});
        b.bind_layer(k.cross_norm_w, "dec.blocks.%d.norm_cross.weight", i, k_f32, {D});
        b.bind_layer(k.cross_norm_b, "dec.blocks.%d.norm_cross.bias", i, k_f32, {D});
        b.bind_layer(k.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_w, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {D});
        b.bind_layer(k.ffn_norm_b, "dec.blocks.%d.norm_ffn.bias", i, k_f32, {D});
        b.bind_layer(k.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, k_matrix, {D, F});
        b.bind_layer(k.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, k_f32, {F});
        b.bind_layer(k.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, k_matrix, {F, D});
        b.bind_layer(k.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, k_f32, {D});
    }
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace whisper
} // namespace velora
