// Conformer blocks shared by the FastConformer-style encoders: macaron feed-forward halves,
// relative-position multi-head self-attention and the convolution module, with optional limited or
// windowed attention and cache-aware streaming. Builders only add operations to the caller's graph
// context. Activations are [d_model, T, B] in ggml order.
#pragma once

#include <cstdint>

#include "common/nn/graph_ops.h"
#include "ggml.h"

namespace velora {
namespace conformer {

// Tensor handles of one block; (opt) marks handles that may be NULL.
struct BlockView {
    ggml_tensor *norm_ff1_w = nullptr;
    ggml_tensor *norm_ff1_b = nullptr; // opt
    ggml_tensor *ff1_linear1_w = nullptr;
    ggml_tensor *ff1_linear1_b = nullptr; // opt
    ggml_tensor *ff1_linear2_w = nullptr;
    ggml_tensor *ff1_linear2_b = nullptr; // opt
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *norm_attn_b = nullptr; // opt
    ggml_tensor *linear_q_w = nullptr;
    ggml_tensor *linear_q_b = nullptr; // opt
    ggml_tensor *linear_k_w = nullptr;
    ggml_tensor *linear_k_b = nullptr; // opt
    ggml_tensor *linear_v_w = nullptr;
    ggml_tensor *linear_v_b = nullptr; // opt
    ggml_tensor *linear_out_w = nullptr;
    ggml_tensor *linear_out_b = nullptr; // opt
    ggml_tensor *linear_pos_w = nullptr; // not needed with BlockParams::pos_proj
    ggml_tensor *pos_bias_u = nullptr;   // [head_dim, n_heads]
    ggml_tensor *pos_bias_v = nullptr;   // [head_dim, n_heads]
    ggml_tensor *norm_conv_w = nullptr;
    ggml_tensor *norm_conv_b = nullptr;  // opt
    ggml_tensor *pointwise1_w = nullptr; // [1, d, 2d] or [d, 2d]
    ggml_tensor *pointwise1_b = nullptr; // opt
    ggml_tensor *depthwise_w = nullptr;  // conv_kernel taps per channel
    ggml_tensor *depthwise_b = nullptr;  // opt
    ggml_tensor *pointwise2_w = nullptr; // [1, d, d] or [d, d]
    ggml_tensor *pointwise2_b = nullptr; // opt
    ggml_tensor *bn_scale = nullptr;     // folded batch norm
    ggml_tensor *bn_shift = nullptr;
    ggml_tensor *conv_ln_w = nullptr; // layer norm in place of batch norm (conv_norm_type 1)
    ggml_tensor *conv_ln_b = nullptr; // opt
    ggml_tensor *norm_ff2_w = nullptr;
    ggml_tensor *norm_ff2_b = nullptr; // opt
    ggml_tensor *ff2_linear1_w = nullptr;
    ggml_tensor *ff2_linear1_b = nullptr; // opt
    ggml_tensor *ff2_linear2_w = nullptr;
    ggml_tensor *ff2_linear2_b = nullptr; // opt
    ggml_tensor *norm_out_w = nullptr;
    ggml_tensor *norm_out_b = nullptr; // opt
};

// Convolution kernel choices of one encoder, shared by the stem and the blocks.
struct ConvPolicy {
    bool direct_pw = false;        // module: pointwise convolutions as matrix products
    bool direct_conv0 = false;     // stem: first convolution by ggml_conv_2d_direct
    bool direct_dw_module = false; // module: depthwise by ggml_conv_2d_dw_direct
    bool direct_dw_stem = false;   // stem: depthwise by ggml_conv_2d_dw_direct
    bool causal_stem = false;      // stem: causal subsampling
    bool extent_masks = false;     // stem: masks after the depthwise convolutions, extent masks after ReLU
    bool pw_stem_f32 = false;      // stem: pointwise by conv_2d_f32
    bool fused_stem = false;       // stem on the CPU: first convolution, ReLU and first depthwise as one operation
    // module on the CPU, with conv_gate_rows, symmetric padding, a folded batch norm and one sequence:
    // gate, depthwise, norm and SiLU on channels-innermost frames, without transposes
    bool fused_dw_module = false;
};

struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t kv_type = 0; // K/V type for flash attention; 0 (F32) no cast; GGML_TYPE_COUNT automatic
    bool flash_attn = false;
    ConvPolicy policy;
    int32_t att_context_left = -1; // -1 (either limit): unlimited
    int32_t att_context_right = -1;
    int32_t att_mask_mode = 0;           // 1: chunked_mask is an explicit additive mask, limits not applied
    int32_t window_chunk = 0;            // chunk C of windowed attention; 0 or less: none
    int32_t window_pad = 0;              // zero frames on each side of K/V before windows are cut
    int32_t window_len = 0;              // key window W per chunk
    ggml_tensor *chunked_mask = nullptr; // [T_kv, T_q, 1 or H, B] in mode 1; [W, C, 1, B x N] windowed
    ggml_tensor *pad_mask = nullptr;     // additive padding mask of batched inputs
    int32_t conv_pad_left = -1;          // negative (either): both (conv_kernel - 1) / 2
    int32_t conv_pad_right = -1;
    ggml_tensor *conv_time_mask = nullptr; // multiplied into the GLU output
    int32_t conv_gate_rows = 0;            // > 0: pointwise expansion and gate that many frames at a time
    int32_t conv_norm_type = 0;            // 1: layer norm, else folded batch norm
    ggml_tensor *ctx_cache_in = nullptr;   // [d_model, L_cache], after the attention layer norm
    ggml_tensor *ctx_cache_out = nullptr;
    ggml_tensor *conv_cache_in = nullptr; // last conv_pad_left GLU frames, [conv_pad_left, d_model]
    ggml_tensor *conv_cache_out = nullptr;
    int32_t n_new_frames = 0;          // recorded by streaming callers; not read here
    ggml_tensor *k_cache_in = nullptr; // projected keys and values, [d_model, L_cache]
    ggml_tensor *v_cache_in = nullptr;
    ggml_tensor *k_cache_out = nullptr;
    ggml_tensor *v_cache_out = nullptr;
    ggml_tensor *pos_proj = nullptr;    // projected positions [head_dim, P, n_heads, 1]
    ggml_cgraph *cache_graph = nullptr; // receives the cache copies; no cache is written without it
    const char *name = "conformer";     // prefix of the attention's intermediate tensors' names
};

// Receives the block's intermediate results: "after_ff1", "after_attn", "after_conv", "after_ff2", "out".
struct BlockObserver {
    void (*callback)(void *user, const char *name, ggml_tensor *t) = nullptr;
    void *user = nullptr;
};

// x + 0.5 x (down_w · SiLU(up_w · layer_norm(x) + up_b) + down_b).
ggml_tensor *macaron_ff_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                 ggml_tensor *up_w, ggml_tensor *up_b, ggml_tensor *down_w, ggml_tensor *down_b);

// macaron_ff_residual a block of `rows` frames at a time, each block's half added into x in place,
// so that one block's hidden and not the sequence's sits in the compute buffer: x is written, so a
// caller that reads x afterwards passes a copy. x [d, T, 1] contiguous F32 with more than `rows`
// frames; otherwise macaron_ff_residual.
ggml_tensor *macaron_ff_residual_rows(ggml_context *ctx, ggml_tensor *x, ggml_tensor *norm_w, ggml_tensor *norm_b,
                                      ggml_tensor *up_w, ggml_tensor *up_b, ggml_tensor *down_w, ggml_tensor *down_b,
                                      int64_t rows);

// Weights of a residual sum w0 x + w1 y; the default is the plain sum.
struct ResidualWeights {
    float w0 = 1.0f; // the residual path
    float w1 = 1.0f; // the module's output
};

// w0 x + w1 y; a weight equal to 1 is not applied.
ggml_tensor *weighted_residual(ggml_context *ctx, ggml_tensor *x, ggml_tensor *y, const ResidualWeights &w);

// True when on_var is set; otherwise `def` unless off_var is set.
bool resolve_conv_direct(const char *on_var, const char *off_var, bool def);

// True when VELORA_CONV_DIRECT_PW is set; otherwise true unless VELORA_CONV_NO_DIRECT_PW is set or the
// backend name contains "Vulkan".
bool detect_direct_pw(const char *backend_name);

// Convolution module on a normalised input [d_model, T, B]; returns [d_model, T, B].
ggml_tensor *conv_module(ggml_context *ctx, ggml_tensor *x, const BlockView &view, const BlockParams &params);

// x + conv_module(layer norm of x) by the fused layout (ConvPolicy::fused_dw_module, the norm
// view.norm_conv_w and _b, a kernel of 2 pad + 1 taps): the norm, the gate, the depthwise
// convolution and the second pointwise product a block of conv_gate_rows frames at a time, each
// block added into x in place, so that neither the normalised frames nor the module's output sit in
// memory whole. NULL when the fused module's conditions do not hold (nothing is then written into x).
ggml_tensor *conv_module_residual_rows(ggml_context *ctx, ggml_tensor *x, const BlockView &view,
                                       const BlockParams &params);

// Relative-position multi-head self-attention with the output projection; [d_model, T_q, B], or NULL
// (message on stderr) on a geometry error. q_in (NULL or kv_in: queries from kv_in) carries distinct
// query frames; k_full and v_full, given together, are complete projected keys and values.
ggml_tensor *rel_pos_mhsa(ggml_context *ctx, ggml_tensor *kv_in, ggml_tensor *pos_emb, const BlockView &view,
                          const BlockParams &params, ggml_tensor *q_in, ggml_tensor *k_full, ggml_tensor *v_full);

// One conformer block on x [d_model, T, B]; NULL when its attention could not be built.
ggml_tensor *build_conformer_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const BlockView &view,
                                   const BlockParams &params, const BlockObserver *observer);

} // namespace conformer
} // namespace velora
