// The network pieces of the moonshine encoder and decoder graphs: weight-only layer norm, partially
// rotated heads, attention with a padded head width, the gated feed-forward block and the head.
#pragma once

#include <cstdint>

#include "common/moonshine_decoder/weights.h"
#include "common/nn/graph_ops.h"
#include "ggml.h"

namespace velora {
namespace moonshine_decoder {
namespace layers {

// Layer norm (epsilon 1e-5) without bias.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w);

// w · x with F32 accumulation: on the CPU backend a product of a few rows (decoder steps) is dealt
// out by weight rows, a large one takes the sgemm operation.
ggml_tensor *product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x);

// product(w, x) + b, the bias skipped when NULL.
ggml_tensor *step_linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b);

// product(w, x) reshaped to (head_dim, heads, T) and, when pos is given, rotated over its first
// geometry.rotary dimensions at positions pos (I32, T; adjacent pairs rotate together).
ggml_tensor *project_heads(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *pos, const HeadGeometry &g,
                           int n_heads, float rope_theta);

// How one attention runs: the flash switch, whether the graph runs on the CPU backend, whether k
// and v are copied contiguous for ggml's kernels, and the prefix of its tensors' names.
struct AttendOpts {
    bool flash = false;
    bool host = false;
    bool cont_kv = false;
    const char *name = "attn";
};

// Attention of q (head_dim, Tq, heads[, S]) over k and v (head_dim, Tk, heads[, S], views allowed)
// through ops::attention: scaled by 1/sqrt(head_dim); ggml's fused kernel sees the heads padded to
// the padded head width when it is wider. mask: F16 (Tk, Tq[, 1, S]) additive, or NULL. Result
// (head_dim x heads, Tq x S), before the output projection.
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                    const HeadGeometry &g, const AttendOpts &o);

// (head_dim, heads, T) as (head_dim, T, heads).
ggml_tensor *by_head(ggml_context *ctx, ggml_tensor *x);

// u = fc1 x + b1; the first half of u's rows is the value, the second the gate;
// fc2(SiLU(gate) * value) + b2 (either bias skipped when NULL).
ggml_tensor *ffn_swiglu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *fc1_w, ggml_tensor *fc1_b, ggml_tensor *fc2_w,
                        ggml_tensor *fc2_b);

// Final norm ("dec.out_before_head", handed out through before_head when not NULL) and the head:
// raw logits (V, T).
ggml_tensor *logits(ggml_context *ctx, const DecoderWeights &w, ggml_tensor *x, ggml_tensor **before_head);

// A graph input.
using ops::input;

} // namespace layers
} // namespace moonshine_decoder
} // namespace velora
