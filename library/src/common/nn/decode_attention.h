// Attention of a few queries over a key/value cache (decoder steps) on the CPU backend as a graph
// operation of our own: per query and head, the scores of the keys the mask leaves open, their
// softmax and the weighted sum of the values. Over ggml's threads the query-head pairs are dealt
// out; over the work pool (the graph on one thread inside a fan-out scope) the keys of each pair
// are cut into parts as well, whose partial sums are merged at the end.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

// Whether the operation takes q [d, Tq, H, B], k [d, Tk, Hkv, B], v [dv, Tk, Hkv, B] and the
// optional additive mask [Tk, >= Tq, 1 or H, 1 or B]: an F32 q, a k of a type the CPU backend has a
// vector product for, an F16 or F32 v and an F16 or F32 mask, all with contiguous rows, H a multiple
// of Hkv (query head h reads key/value head h / (H / Hkv)), and fewer queries than the sgemm
// attention takes.
bool attention_decode_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask);

// softmax(scale q k^T + mask) v as F32 [dv, H, Tq, B] (the layout of ggml_flash_attn_ext), or NULL
// when attention_decode_fits refuses the inputs.
ggml_tensor *attention_decode(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              float scale);

} // namespace ops
} // namespace velora
