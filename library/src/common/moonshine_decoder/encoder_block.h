// The pre-norm encoder block of the moonshine encoders ("enc.blocks.<i>.*"): self-attention with
// bias-free projections and a GELU feed-forward with biases. Moonshine rotates its heads;
// moonshine_streaming keeps them unrotated inside each layer's sliding window.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog_binder.h"
#include "ggml.h"

namespace velora {
namespace moonshine_decoder {

struct EncoderBlock {
    ggml_tensor *attn_norm_w = nullptr;
    ggml_tensor *q_w = nullptr;
    ggml_tensor *k_w = nullptr;
    ggml_tensor *v_w = nullptr;
    ggml_tensor *out_w = nullptr;
    ggml_tensor *ffn_norm_w = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

// Tensors of one encoder block in the file.
constexpr int64_t k_encoder_block_tensors = 10;

// Binds n_layers blocks of width d, attention width a (the query, key and value rows) and
// feed-forward width ffn in catalog order; stops at the binder's first rejection. False when a
// tensor was rejected.
bool bind_encoder_blocks(catalog::Binder &b, std::vector<EncoderBlock> &blocks, int n_layers, int64_t d, int64_t a,
                         int64_t ffn);

// The block's feed-forward: fc2(GELU(fc1 x + b1)) + b2, GELU in its exact form.
ggml_tensor *ffn_gelu(ggml_context *ctx, ggml_tensor *x, const EncoderBlock &b);

// residual + ffn_gelu(x): on the host the second product added into the residual's rows in place (a
// contiguous F32 (D, T) residual that nothing reads afterwards), else a new sum.
ggml_tensor *ffn_gelu_added(ggml_context *ctx, ggml_tensor *residual, ggml_tensor *x, const EncoderBlock &b);

} // namespace moonshine_decoder
} // namespace velora
