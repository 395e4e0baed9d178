/*
 * Builds scaled dot-product attention, either as explicit softmax steps or through a fused kernel.
 * The entry point first folds any score bias into the mask for the fused routes, then lets the
 * kernel choice depend on the flash and host switches and on whether the tensors fit. The routes
 * share the result layout [dv, H, Tq, B], so callers can reshape without knowing which one ran.
 */
#include "common/nn/attention.h"

#include <cmath>

#include "common/nn/decode_attention.h"
#include "common/nn/sgemm_attention.h"

namespace velora {
namespace ops {
namespace {

ggml_tensor *contiguous(ggml_context *ctx, ggml_tensor *t, const char *prefix, const char *what) {
    if (ggml_is_contiguous(t)) return t;
    return ggml_format_name(ggml_cont(ctx, t), "%s.%s", prefix, what);
}

// [d, n, Hkv, B] as [d, n, H, B], query head h reading kv head h / (H / Hkv): copied contiguous,
// each kv head repeated for its group.
ggml_tensor *expand_heads(ggml_context *ctx, ggml_tensor *t, int64_t heads, const char *prefix, const char *what) {
    const int64_t d = t->ne[0], n = t->ne[1], kv_heads = t->ne[2], b = t->ne[3], group = heads / kv_heads;
    ggml_tensor *c = ggml_format_name(ggml_cont(ctx, t), "%s.%s", prefix, what);
    // The size-1 dimension sits just inside the kv heads, so that repeating it places the copies
    // of a head next to each other: 8 heads over 2 kv heads read 0, 0, 0, 0, 1, 1, 1, 1. Folding
    // the batch into the last dimension keeps the shape within ggml's four. The head count must be
    // a multiple of the kv heads.
    c = ggml_reshape_4d(ctx, c, d, n, 1, kv_heads * b);
    c = ggml_repeat(ctx, c, ggml_new_tensor_4d(ctx, c->type, d, n, group, kv_heads * b));
    ggml_format_name(c, "%s.%s_rep", prefix, what);
    return ggml_reshape_4d(ctx, c, d, n, heads, b);
}

// Zero-pads dimension 0 of t to `width`.
ggml_tensor *pad_head(ggml_context *ctx, ggml_tensor *t, int64_t width, const char *prefix, const char *what) {
    if (t->ne[0] >= width) return t;
    ggml_tensor *c = ggml_cont(ctx, t);
    return ggml_format_name(ggml_pad(ctx, c, static_cast<int>(width - t->ne[0]), 0, 0, 0), "%s.%s_pad", prefix, what);
}

ggml_tensor *softmax_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                               const AttentionParams &p) {
    const char *name = p.name;
    const int64_t heads = q->ne[2];
    q = contiguous(ctx, q, name, "q");
    // Shared kv heads are always copied, whatever contiguous_kv says, because the expansion packs
    // them before repeating.
    if (k->ne[2] != heads) {
        k = expand_heads(ctx, k, heads, name, "k");
        v = expand_heads(ctx, v, heads, name, "v");
    } else if (p.contiguous_kv) {
        k = contiguous(ctx, k, name, "k");
        v = contiguous(ctx, v, name, "v");
    }
    ggml_tensor *scores = ggml_format_name(ggml_mul_mat(ctx, k, q), "%s.scores", name); // [Tk, Tq, H, B]
    // The bias goes in before the softmax, which multiplies by the scale and only then adds the
    // mask. The bias is therefore scaled and the mask is not.
    if (p.score_bias != nullptr) scores = ggml_format_name(ggml_add(ctx, scores, p.score_bias), "%s.biased", name);
    ggml_tensor *probs = ggml_format_name(ggml_soft_max_ext(ctx, scores, p.mask, p.scale, 0.0f), "%s.probs", name);
    // The product sums over dimension 0 of both operands, so the values are turned to have Tk
    // there, matching the probabilities.
    ggml_tensor *vt = ggml_format_name(ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), "%s.v_t", name);
    ggml_tensor *mix = ggml_format_name(ggml_mul_mat(ctx, vt, probs), "%s.mix", name); // [dv, Tq, H, B]
    return ggml_format_name(ggml_cont(ctx, ggml_permute(ctx, mix, 0, 2, 1, 3)), "%s.out", name);
}

ggml_tensor *flash_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                             const AttentionParams &p) {
    const char *name = p.name;
    // Taken before v is padded, as it is the width that the output is cut back to.
    const int64_t dv = v->ne[0];
    // F32 here means that k and v keep whatever type they have; another type makes both be cast to
    // it when they differ.
    if (p.flash_kv_type != GGML_TYPE_F32) {
        if (k->type != p.flash_kv_type) k = ggml_format_name(ggml_cast(ctx, k, p.flash_kv_type), "%s.k_cast", name);
        if (v->type != p.flash_kv_type) v = ggml_format_name(ggml_cast(ctx, v, p.flash_kv_type), "%s.v_cast", name);
    }
    const bool padded = p.padded_head > q->ne[0];
    // Zeros add nothing to a dot product, so padding all three leaves the scores unchanged;
    // p.scale is likewise used as given, not recomputed from the padded width.
    if (padded) {
        q = pad_head(ctx, q, p.padded_head, name, "q");
        k = pad_head(ctx, k, p.padded_head, name, "k");
        v = pad_head(ctx, v, p.padded_head, name, "v");
    } else {
        q = contiguous(ctx, q, name, "q");
        if (p.contiguous_kv) {
            k = contiguous(ctx, k, name, "k");
            v = contiguous(ctx, v, name, "v");
        }
    }
    // ggml's fused attention is given its mask in F16, while a mask merged with a score bias
    // arrives as F32.
    if (mask != nullptr && mask->type != GGML_TYPE_F16)
        mask = ggml_format_name(ggml_cast(ctx, mask, GGML_TYPE_F16), "%s.mask_f16", name);
    ggml_tensor *out = ggml_flash_attn_ext(ctx, q, k, v, mask, p.scale, 0.0f, 0.0f);
    ggml_format_name(out, "%s.fused", name);
    if (!padded) return out;
    // Drops the padded tail of each head. The view still has the padded strides, so it is copied
    // to become contiguous for callers that reshape it.
    out = ggml_view_4d(ctx, out, dv, out->ne[1], out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0);
    return ggml_format_name(ggml_cont(ctx, out), "%s.out", name);
}

} // namespace

AttentionParams attention_params(int64_t head_dim, ggml_tensor *mask, bool flash, bool host, const char *name) {
    AttentionParams p;
    p.scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    p.mask = mask;
    p.flash = flash;
    p.host = host;
    p.name = name;
    return p;
}

AttentionKernel attention_kernel(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v,
                                 const ggml_tensor *mask, bool flash, bool host) {
    return attention_kernel(q, k, v, mask, flash, host, 0);
}

AttentionKernel attention_kernel(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v,
                                 const ggml_tensor *mask, bool flash, bool host, int64_t sgemm_min_queries) {
    const int64_t min_queries = sgemm_min_queries > 0 ? sgemm_min_queries : k_attention_min_queries;
    // The order sets the priority: without flash nothing else is considered, the sgemm kernel is
    // tried before the decode kernel, and ggml's fused kernel takes whatever remains, including
    // graphs that are off the host.
    if (!flash) return AttentionKernel::softmax;
    if (host && attention_sgemm_fits(q, k, v, mask, min_queries)) return AttentionKernel::sgemm;
    if (host && attention_decode_fits(q, k, v, mask)) return AttentionKernel::decode;
    return AttentionKernel::flash;
}

ggml_tensor *attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, const AttentionParams &p) {
    if (!p.flash) return softmax_attention(ctx, q, k, v, p);
    ggml_tensor *mask = p.mask;
    if (p.score_bias != nullptr) {
        // The fused routes have no bias input, so (s + bias) * scale + mask is rewritten as s *
        // scale + (bias * scale + mask). With a scale of 0.125, a bias of 2 enters the mask as
        // 0.25.
        mask = ggml_format_name(ggml_scale(ctx, p.score_bias, p.scale), "%s.bias_scaled", p.name);
        if (p.mask != nullptr) {
            ggml_tensor *m = p.mask->type == GGML_TYPE_F32 ? p.mask : ggml_cast(ctx, p.mask, GGML_TYPE_F32);
            mask = ggml_format_name(ggml_add(ctx, mask, m), "%s.mask", p.name);
        }
    }
    ggml_tensor *out = nullptr;
    const int64_t min_queries = p.sgemm_min_queries > 0 ? p.sgemm_min_queries : k_attention_min_queries;
    // The choice is made on the merged mask, since that is the one handed to the kernel.
    switch (attention_kernel(q, k, v, mask, p.flash, p.host, min_queries)) {
    case AttentionKernel::sgemm:
        out = attention_sgemm(ctx, q, k, v, mask, p.scale, min_queries);
        break;
    case AttentionKernel::decode:
        out = attention_decode(ctx, q, k, v, mask, p.scale);
        ggml_format_name(out->src[0], "%s.parts", p.name);
        break;
    case AttentionKernel::softmax:
    case AttentionKernel::flash:
        // Head padding, the kv type and contiguous_kv take effect on this route only; the two host
        // kernels are not passed them. It returns directly because flash_attention names its own
        // result.
        return flash_attention(ctx, q, k, v, mask, p);
    }
    return ggml_format_name(out, "%s.fused", p.name);
}

} // namespace ops
} // namespace velora
