#include "common/nn/sgemm_attention.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/fast_exp.h"
#include "platform/blas.h"

namespace velora {
namespace ops {

namespace {

// Scores of at most this many floats per thread (1 MiB); blocks of 16 to 128 queries.
constexpr int64_t k_score_floats = 1 << 18;

int64_t query_block(int64_t n_kv) { return std::clamp<int64_t>(k_score_floats / n_kv / 16 * 16, 16, 128); }

bool fits_int(int64_t v) { return v > 0 && v <= std::numeric_limits<int>::max(); }

bool rows_contiguous(const ggml_tensor *t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[1] % sizeof(float) == 0 && t->nb[2] % sizeof(float) == 0 &&
           t->nb[3] % sizeof(float) == 0;
}

float *row_ptr(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<float *>(static_cast<char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Adds one mask row to `s` (F16 or F32 mask).
void add_mask_row(const ggml_tensor *mask, int64_t row, int64_t head, int64_t batch, float *s, int64_t n) {
    const char *base = static_cast<const char *>(mask->data) + row * mask->nb[1] +
                       (mask->ne[2] == 1 ? 0 : head) * mask->nb[2] + (mask->ne[3] == 1 ? 0 : batch) * mask->nb[3];
    if (mask->type == GGML_TYPE_F32) {
        const float *m = reinterpret_cast<const float *>(base);
        for (int64_t j = 0; j < n; ++j)
            s[j] += m[j];
    } else {
        const ggml_fp16_t *m = reinterpret_cast<const ggml_fp16_t *>(base);
        for (int64_t j = 0; j < n; ++j)
            s[j] += ggml_fp16_to_fp32(m[j]);
    }
}

void attention_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(attention_custom, dst, nth, userdata)) return;
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    float scale;
    std::memcpy(&scale, &userdata, sizeof scale);
    const int64_t d = q->ne[0], n_q = q->ne[1], heads = q->ne[2], batches = q->ne[3];
    const int64_t n_kv = k->ne[1], dv = v->ne[0];
    const int64_t block = query_block(n_kv), n_blocks = (n_q + block - 1) / block;

    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(block * n_kv));
    float inv_sum[128];

    const int64_t items = batches * heads * n_blocks;
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t blk = item % n_blocks, head = item / n_blocks % heads, batch = item / n_blocks / heads;
        const int64_t q0 = blk * block, rows = std::min(block, n_q - q0);
        float *s = scores.data();
        platform::sgemm_a_bt(static_cast<int>(rows), static_cast<int>(n_kv), static_cast<int>(d),
                             row_ptr(q, q0, head, batch), static_cast<int>(q->nb[1] / sizeof(float)),
                             row_ptr(k, 0, head, batch), static_cast<int>(k->nb[1] / sizeof(float)), s,
                             static_cast<int>(n_kv), scale);
        for (int64_t r = 0; r < rows; ++r) {
            float *row = s + r * n_kv;
            if (mask != nullptr) add_mask_row(mask, q0 + r, head, batch, row, n_kv);
            const float sum = exp_shifted_row(row, n_kv);
            inv_sum[r] = sum > 0.0f ? 1.0f / sum : 0.0f;
        }
        // dst [dv, H, Tq, B]: the block's rows of this head lie H * dv apart.
        float *out = row_ptr(dst, head, q0, batch);
        const int ldo = static_cast<int>(dst->nb[2] / sizeof(float));
        platform::sgemm_a_b(static_cast<int>(rows), static_cast<int>(dv), static_cast<int>(n_kv), s,
                            static_cast<int>(n_kv), row_ptr(v, 0, head, batch),
                            static_cast<int>(v->nb[1] / sizeof(float)), out, ldo);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < dv; ++c)
                out[r * ldo + c] *= inv_sum[r];
    }
}

} // namespace

bool attention_sgemm_fits(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask) {
    for (const ggml_tensor *t : {q, k, v})
        if (t->type != GGML_TYPE_F32 || !rows_contiguous(t)) return false;
    const int64_t n_q = q->ne[1], n_kv = k->ne[1], heads = q->ne[2], batches = q->ne[3];
    if (k->ne[0] != q->ne[0] || v->ne[1] != n_kv || k->ne[2] != heads || v->ne[2] != heads || k->ne[3] != batches ||
        v->ne[3] != batches)
        return false;
    if (mask != nullptr) {
        if ((mask->type != GGML_TYPE_F32 && mask->type != GGML_TYPE_F16) || !rows_contiguous(mask)) return false;
        if (mask->ne[0] != n_kv || mask->ne[1] < n_q || (mask->ne[2] != 1 && mask->ne[2] != heads) ||
            (mask->ne[3] != 1 && mask->ne[3] != batches))
            return false;
    }
    const int64_t ld_out = v->ne[0] * heads;
    for (const ggml_tensor *t : {q, k, v})
        if (!fits_int(static_cast<int64_t>(t->nb[1] / sizeof(float)))) return false;
    return n_q >= k_attention_min_queries && fits_int(n_q) && fits_int(n_kv) && fits_int(q->ne[0]) &&
           fits_int(v->ne[0]) && fits_int(ld_out);
}

ggml_tensor *attention_sgemm(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                             float scale) {
    if (!attention_sgemm_fits(q, k, v, mask)) return nullptr;
    ggml_tensor *args[4] = {q, k, v, mask};
    void *userdata = nullptr;
    static_assert(sizeof scale <= sizeof userdata, "the scale travels in the user-data pointer");
    std::memcpy(&userdata, &scale, sizeof scale);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, mask != nullptr ? 4 : 3,
                          attention_custom, GGML_N_TASKS_MAX, userdata);
}

} // namespace ops
} // namespace velora
