// The graphs of the diarization core: the chunk's pre-encoder, and the inference over the sequence
// [speaker cache | FIFO | chunk] through the conformer blocks, the projection, the post-norm
// transformer and the speaker head.
#pragma once

#include "common/fastconformer/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/nn/conformer.h"
#include "common/sortformer_core/catalog.h"
#include "common/sortformer_core/hparams.h"
#include "ggml.h"

namespace velora {
namespace sortformer {

struct PreEncodeGraph {
    ggml_tensor *mel_in = nullptr; // "chunk.mel.in" [frames, n_mels]
    ggml_tensor *output = nullptr; // [E, T_c]
    ggml_cgraph *graph = nullptr;
};

struct InferGraph {
    ggml_tensor *concat_in = nullptr; // "stream.concat.in" [E, T]
    ggml_tensor *pos_emb = nullptr;   // "stream.pos_emb.in" [E, 2T - 1]
    ggml_tensor *encoder_out = nullptr;
    ggml_tensor *proj_out = nullptr;
    ggml_tensor *transformer_out = nullptr;
    ggml_tensor *preds = nullptr; // sigmoid probabilities [S, T]
    ggml_cgraph *graph = nullptr;
};

// Pointwise convolutions as the backend prefers; direct depthwise convolutions unless switched off
// or on Metal (VELORA_CONV_DIRECT_DW, VELORA_CONV_NO_DIRECT_DW).
conformer::ConvPolicy chunk_conv_policy(const char *backend_name);

// NULL handles (error logged) when the build fails.
PreEncodeGraph build_chunk_pre_encode(ggml_context *ctx, const fastconformer::EncoderHParams &enc,
                                      const fastconformer::EncoderWeights &enc_w, int frames, const char *backend_name);
InferGraph build_infer_graph(ggml_context *ctx, const SortformerHParams &hp, const fastconformer::EncoderHParams &enc,
                             const fastconformer::EncoderWeights &enc_w, const SortformerWeights &w, int frames,
                             const char *backend_name);

// One post-norm transformer block on x [width, frames]: self-attention with biases, residual,
// layer norm; ReLU feed-forward, residual, layer norm.
ggml_tensor *tf_block(ggml_context *ctx, const SortformerTfBlock &b, ggml_tensor *x, int width, int heads, int frames,
                      int layer = 0);

// Projection, transformer blocks, ReLU, fc1, ReLU, single-speaker head and sigmoid over encoder
// frames x [E, frames]; `proj` and `tf` receive the intermediate results when given.
ggml_tensor *build_speaker_head(ggml_context *ctx, const SortformerHParams &hp, const SortformerWeights &w,
                                ggml_tensor *x, int frames, ggml_tensor **proj, ggml_tensor **tf);

} // namespace sortformer
} // namespace velora
