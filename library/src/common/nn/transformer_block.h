// The tensors of a pre-norm transformer block with biases (layer norms, separate q, k, v and output
// projections, a two-layer feed-forward), as the audio encoders and adaptors store them under a
// block prefix: "<prefix>.norm_attn.weight", "<prefix>.attn.q.weight", ..., "<prefix>.ffn.fc2.bias".
#pragma once

#include <cstdint>

#include "catalog_binder.h"

namespace velora {

struct TransformerBlock {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr;
    ggml_tensor *q_b = nullptr;
    ggml_tensor *k_w = nullptr;
    ggml_tensor *k_b = nullptr;
    ggml_tensor *v_w = nullptr;
    ggml_tensor *v_b = nullptr;
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

// Tensors a block holds.
constexpr int64_t k_transformer_block_tensors = 16;

// The 16 tensors of block `index` under the printf prefix `format` ("enc.blocks.%d"): norms and
// biases F32 [width] (fc1's bias [ffn]), the four projections matrix types [width, width], fc1
// [width, ffn] and fc2 [ffn, width].
void bind_transformer_block(catalog::Binder &b, const char *format, int index, int64_t width, int64_t ffn,
                            TransformerBlock &block);

} // namespace velora
