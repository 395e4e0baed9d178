#include "arch/qwen3_asr/catalog.h"

#include <algorithm>
#include <cstdio>

#include "catalog_binder.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace qwen3_asr {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr const char *k_caller = "qwen3_asr";
constexpr int64_t k_encoder_block_tensors = 16;
constexpr int64_t k_decoder_block_tensors = 11;

} // namespace

velora_status build_qwen3_asr_weights(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t C = hp.enc_downsample_hidden, D = hp.enc_d_model, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, Dh = hp.dec_head_dim;
    const int64_t Mp = subsampled_mel_rows(hp.enc_num_mel_bins);
    Binder b(ctx, k_caller);
    b.bind(w.conv_w[0], "enc.conv.0.weight", k_conv, {3, 3, 1, C});
    b.bind(w.conv_b[0], "enc.conv.0.bias", k_f32, {C});
    b.bind(w.conv_w[1], "enc.conv.1.weight", k_conv, {3, 3, C, C});
    b.bind(w.conv_b[1], "enc.conv.1.bias", k_f32, {C});
    b.bind(w.conv_w[2], "enc.conv.2.weight", k_conv, {3, 3, C, C});
    b.bind(w.conv_b[2], "enc.conv.2.bias", k_f32, {C});
    b.bind(w.conv_out_w, "enc.conv_out.weight", k_matrix, {C * Mp, D});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    if (!catalog::layers_fit(ctx, k_caller, "stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers, k_encoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncBlock{});
    for (int i = 0; i < hp.enc_n_layers && b.ok(); ++i) {
        QwenAsrEncBlock &k = w.enc_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, k_f32, {D});
        b.bind_layer(k.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i, k_f32, {D});
        b.bind_layer(k.q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {D, D});
        b.bind_layer(k.q_b, "enc.blocks.%d.attn.q.bias", i, k_f32, {D});
        b.bind_layer(k.k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {D, D});
        b.bind_layer(k.k_b, "enc.blocks.%d.attn.k.bias", i, k_f32, {D});
        b.bind_layer(k.v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {D, D});
        b.bind_layer(k.v_b, "enc.blocks.%d.attn.v.bias", i, k_f32, {D});
        b.bind_layer(k.out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {D, D});
        b.bind_layer(k.out_b, "enc.blocks.%d.attn.out.bias", i, k_f32, {D});
        b.bind_layer(k.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, k_f32, {D});
        b.bind_layer(k.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", i, k_f32, {D});
        b.bind_layer(k.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, k_matrix, {D, F});
        b.bind_layer(k.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, k_f32, {F});
        b.bind_layer(k.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, k_matrix, {F, D});
        b.bind_layer(k.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, k_f32, {D});
    }
    b.bind(w.ln_post_w, "enc.ln_post.weight", k_f32, {D});
    b.bind(w.ln_post_b, "enc.ln_post.bias", k_f32, {D});
    b.bind(w.proj1_w, "enc.proj1.weight", k_matrix, {D, D});
    b.bind(w.proj1_b, "enc.proj1.bias", k_f32, {D});
    b.bind(w.proj2_w, "enc.proj2.weight", k_matrix, {D, O});
    b.bind(w.proj2_b, "enc.proj2.bias", k_f32, {O});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;

    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) return refuse_load(k_caller, "missing tensor \"dec.token_embd.weight\"");
    // The embedding rows are gathered and the tied head multiplies by it: a float or quantised matrix.
    if (std::find(k_matrix.begin(), k_matrix.end(), w.token_embd->type) == k_matrix.end())
        return refuse_load(k_caller, "dec.token_embd.weight has type %s (expected a float or quantised matrix type)",
                           ggml_type_name(w.token_embd->type));
    if (w.token_embd->ne[0] != H) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(H));
        return VELORA_ERR_GGUF_LOAD;
    }
    if (w.token_embd->ne[1] != hp.dec_vocab_size) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.dec_vocab_size));
        return VELORA_ERR_GGUF_LOAD;
    }
    if (!catalog::layers_fit(ctx, k_caller, "stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers, k_decoder_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), QwenAsrDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i) {
        QwenAsrDecBlock &k = w.dec_blocks[static_cast<size_t>(i)];
        b.bind_layer(k.norm_attn_w, "dec.blocks.%d.norm_attn.weight", i, k_f32, {H});
        b.bind_layer(k.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {H});
        b.bind_layer(k.q_w, "dec.blocks.%d.attn.q.weight", i, k_matrix, {H, hp.dec_n_heads * Dh});
        b.bind_layer(k.k_w, "dec.blocks.%d.attn.k.weight", i, k_matrix, {H, hp.dec_n_kv_heads * Dh});
        b.bind_layer(k.v_w, "dec.blocks.%d.attn.v.weight", i, k_matrix, {H, hp.dec_n_kv_heads * Dh});
        b.bind_layer(k.o_w, "dec.blocks.%d.attn.o.weight", i, k_matrix, {hp.dec_n_heads * Dh, H});
        b.bind_layer(k.q_norm_w, "dec.blocks.%d.attn.q_norm.weight", i, k_f32, {Dh});
        b.bind_layer(k.k_norm_w, "dec.blocks.%d.attn.k_norm.weight", i, k_f32, {Dh});
        b.bind_layer(k.gate_w, "dec.blocks.%d.ffn.gate.weight", i, k_matrix, {H, I});
        b.bind_layer(k.up_w, "dec.blocks.%d.ffn.up.weight", i, k_matrix, {H, I});
        b.bind_layer(k.down_w, "dec.blocks.%d.ffn.down.weight", i, k_matrix, {I, H});
    }
    b.bind(w.output_norm, "dec.output_norm.weight", k_f32, {H});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        const QwenAsrDecBlock &k = w.dec_blocks[static_cast<size_t>(i)];
        if (k.gate_w->type != k.up_w->type) {
            log_msg(VELORA_LOG_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                    static_cast<int>(k.gate_w->type), static_cast<int>(k.up_w->type));
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    return VELORA_OK;
}

llm::DecoderView decoder_view(const QwenAsrWeights &w, const QwenAsrHParams &hp) {
    llm::DecoderView v;
    v.token_embd = w.token_embd;
    v.output = w.token_embd;
    v.output_norm = w.output_norm;
    for (const QwenAsrDecBlock &k : w.dec_blocks) {
        causal_lm::BlockView b;
        b.attn_norm = k.norm_attn_w;
        b.ffn_norm = k.norm_ffn_w;
        b.wq = k.q_w;
        b.wk = k.k_w;
        b.wv = k.v_w;
        b.wo = k.o_w;
        b.q_norm = k.q_norm_w;
        b.k_norm = k.k_norm_w;
        b.gate_up = k.gate_up;
        b.down = k.down_w;
        v.blocks.push_back(b);
    }
    llm::set_shape(v, {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_positions, hp.dec_rms_norm_eps,
                       hp.dec_rope_theta, hp.dec_hidden, hp.dec_vocab_size});
    return v;
}

} // namespace qwen3_asr
} // namespace velora
