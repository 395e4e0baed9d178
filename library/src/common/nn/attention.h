// The attention of every graph (namespace velora::ops): softmax(scale (q · k + score bias) + mask) v
// over heads, grouped-query heads included, computed by the kernel that suits the shape and the
// backend. One place chooses the kernel, so that a faster kernel reaches every family at once.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace velora {
namespace ops {

struct AttentionParams {
    float scale = 1.0f;
    // Additive, after the scale: [Tk, >= Tq, 1 or H, 1 or B], 0 open, -inf closed; F16 or F32
    // (ggml's fused kernel receives it cast to F16, the only type it takes).
    ggml_tensor *mask = nullptr;
    // Additive, before the scale (a score term such as relative positions), F32 [Tk, Tq, 1 or H,
    // 1 or B]. The fused kernels receive scale x score_bias + mask as their mask.
    ggml_tensor *score_bias = nullptr;
    // The family's flash switch (after flash::apply_env_overrides): the fused kernels; off, the
    // softmax form (scores, ggml_soft_max_ext, weighted values).
    bool flash = false;
    // The graph runs on the CPU backend (on_host of a weight or a cache): the fused attention takes
    // our own kernels where they fit.
    bool host = false;
    // ggml_flash_attn_ext: keys and values cast to this type first; F32 leaves them as they are.
    ggml_type flash_kv_type = GGML_TYPE_F32;
    // ggml's kernels: keys and values copied contiguous first (permuted projections).
    bool contiguous_kv = false;
    // ggml_flash_attn_ext: head width zero-padded to this when it is wider (for backends whose
    // fused kernels take particular widths); the result is cut back.
    int64_t padded_head = 0;
    // Queries from which the fused attention takes the sgemm operation on the CPU backend (0:
    // k_attention_min_queries): a stream chunk of a few dozen queries over a long cache is cheaper
    // there than in the decode-step operation.
    int64_t sgemm_min_queries = 0;
    // Prefix of the intermediate tensors' names: "<name>.q", "<name>.scores", "<name>.fused", ...
    const char *name = "attn";
};

// The usual parameters: scale 1 / sqrt(head_dim) and the mask, flash switch, backend and name
// prefix given; the rest as AttentionParams sets them.
AttentionParams attention_params(int64_t head_dim, ggml_tensor *mask, bool flash, bool host, const char *name);

enum class AttentionKernel {
    softmax, // scores, ggml_soft_max_ext, weighted values (the flash switch is off)
    flash,   // ggml_flash_attn_ext
    sgemm,   // attention_sgemm: blocked sgemm over long windows, CPU backend
    decode,  // attention_decode: a few queries over a cache (decoder steps), CPU backend
};

// The kernel attention() takes for these inputs, `mask` being the mask the fused kernels receive:
// without `flash` the softmax form; with it, on the CPU backend (`host`), the sgemm operation for
// windows of k_attention_min_queries queries or more and the decode-step operation for fewer, each
// where it takes the inputs; ggml_flash_attn_ext otherwise.
AttentionKernel attention_kernel(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v,
                                 const ggml_tensor *mask, bool flash, bool host);

// As above, the sgemm operation from `sgemm_min_queries` queries on (0: k_attention_min_queries).
AttentionKernel attention_kernel(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v,
                                 const ggml_tensor *mask, bool flash, bool host, int64_t sgemm_min_queries);

// softmax(scale (q · k + score_bias) + mask) v for q [d, Tq, H, B], k [d, Tk, Hkv, B] and
// v [dv, Tk, Hkv, B] (views allowed; H a multiple of Hkv, query head h reading key/value head
// h / (H / Hkv)). Result [dv, H, Tq, B], contiguous (the layout of ggml_flash_attn_ext).
ggml_tensor *attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, const AttentionParams &p);

} // namespace ops
} // namespace velora
