/*
 * Fills the weight record by looking up each tensor under a fixed name with the shape that the
 * hyperparameters imply. The audio encoder is bound first, through one binder whose ok() is tested
 * between stages, and the decoder is handed to the shared llm kit. Shapes are in ggml order, so a
 * matrix reads {input width, output width}. A failed build can leave the record partly filled, so
 * the handles are usable after VELORA_OK only.
 */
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

} // namespace

velora_status build_qwen3_asr_weights(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t C = hp.enc_downsample_hidden, D = hp.enc_d_model, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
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
    // The layer count comes from the hyperparameters and sizes the vector below, so it is checked
    // against the context before anything is allocated from it.
    if (!catalog::layers_fit(ctx, k_caller, "stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers,
                             k_transformer_block_tensors))
        return VELORA_ERR_GGUF_LOAD;
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncBlock{});
    // Testing b.ok() in the condition ends the loop at the first block with a rejected tensor.
    for (int i = 0; i < hp.enc_n_layers && b.ok(); ++i)
        bind_transformer_block(b, "enc.blocks.%d", i, D, F, w.enc_blocks[static_cast<size_t>(i)]);
    b.bind(w.ln_post_w, "enc.ln_post.weight", k_f32, {D});
    b.bind(w.ln_post_b, "enc.ln_post.bias", k_f32, {D});
    b.bind(w.proj1_w, "enc.proj1.weight", k_matrix, {D, D});
    b.bind(w.proj1_b, "enc.proj1.bias", k_f32, {D});
    b.bind(w.proj2_w, "enc.proj2.weight", k_matrix, {D, O});
    b.bind(w.proj2_b, "enc.proj2.bias", k_f32, {O});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;

    // VELORA_OK converts to false here, so the body runs on failure and passes the kit's own
    // status on.
    if (velora_status st = llm::bind_decoder(ctx, k_caller, "stt.qwen3_asr.decoder.n_layers", "dec.blocks.%d.",
                                             decoder_shape(hp), w.token_embd, w.dec_blocks, w.output_norm))
        return st;
    return VELORA_OK;
}

// Binding and viewing both take their sizes from here, which keeps the view in step with the
// shapes that were checked.
llm::DecoderShape decoder_shape(const QwenAsrHParams &hp) { return llm::record_shape(hp); }

llm::DecoderView decoder_view(const QwenAsrWeights &w, const QwenAsrHParams &hp) {
    return llm::tied_decoder_view(w.token_embd, w.dec_blocks, w.output_norm, decoder_shape(hp));
}

} // namespace qwen3_asr
} // namespace velora
