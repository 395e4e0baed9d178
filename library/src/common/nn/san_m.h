// SAN-M encoder blocks: self-attention whose value path also feeds an FSMN memory branch (a
// depthwise convolution over time), then a ReLU feed-forward, each after a layer norm with epsilon
// 1e-12. Activations are [d, T, B] in ggml order.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace sanm {

// Only the two norm biases may be NULL.
struct SanmBlockView {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *norm_attn_b = nullptr;
    ggml_tensor *qkv_w = nullptr; // [d_in, 3 x d_model]
    ggml_tensor *qkv_b = nullptr;
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr;
    ggml_tensor *fsmn_w = nullptr; // fsmn_kernel taps per channel
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d_model = 0; // width of q, k and v
    int32_t fsmn_kernel = 0;
    ggml_tensor *attn_pad_mask = nullptr; // additive attention mask of padded batches
    ggml_tensor *conv_pad_mask = nullptr; // multiplicative frame mask before the FSMN convolution
    bool flash = false;
    const char *name = "sanm"; // prefix of the intermediate tensors' names, e.g. "enc.3"
};

// ggml_norm (epsilon 1e-12), times w, plus b when given.
ggml_tensor *sv_layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b);

// FSMN memory of v [d, T, B]: depthwise convolution over time plus v; returns [d, T, B].
ggml_tensor *fsmn_branch(ggml_context *ctx, ggml_tensor *v, ggml_tensor *kernel, int kernel_size, ggml_tensor *mask);

// Attention plus memory on a normalised input [d_in, T, B]; returns [d_model, T, B].
ggml_tensor *sanm_attention(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view,
                            const SanmBlockParams &params);

// fc2_w · ReLU(fc1_w · x + fc1_b) + fc2_b.
ggml_tensor *sanm_ffn(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view);

// Residual block: attention and feed-forward each around a residual.
ggml_tensor *sanm_block_residual(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view,
                                 const SanmBlockParams &params);

// First block of an encoder: the attention changes the width, so it takes no residual.
ggml_tensor *sanm_block_projection(ggml_context *ctx, ggml_tensor *x, const SanmBlockView &view,
                                   const SanmBlockParams &params);

// Sinusoidal positional table of n_positions rows of dim floats; positions count from 1.
void build_sinusoidal_pe(std::vector<float> &out, int dim, int n_positions);

} // namespace sanm
} // namespace velora
