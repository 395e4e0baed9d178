#include "common/nn/mat_vec_op.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/sgemm_op.h"
#include "ggml-cpu.h"
#include "work_pool.h"

namespace velora {
namespace ops {

namespace {

// Rows of w are dealt in blocks of this many; a part on the pool has at least k_part_work
// multiply-adds.
constexpr int64_t k_row_block = 16;
constexpr int64_t k_part_work = 1 << 14;
// Multiply-adds from which a product spreads over the work pool.
constexpr int64_t k_pool_work = 1 << 18;

// Rows [begin, end) of part `part` of `parts` over n rows, in whole blocks.
void part_rows(int64_t n, int64_t parts, int64_t part, int64_t &begin, int64_t &end) {
    const int64_t blocks = (n + k_row_block - 1) / k_row_block;
    begin = std::min(n, part * blocks / parts * k_row_block);
    end = std::min(n, (part + 1) * blocks / parts * k_row_block);
}

// The rows of x in the vector product's type: x itself when that is F32, else a conversion into
// `buffer`. Row r starts at rows + r * stride.
struct DotRows {
    const char *rows;
    size_t stride;
};

DotRows dot_rows(const ggml_tensor *w, const ggml_tensor *x, std::vector<char> &buffer) {
    const ggml_type type = ggml_get_type_traits_cpu(w->type)->vec_dot_type;
    const int64_t n_rows = ggml_nrows(x), k = x->ne[0];
    const char *xd = static_cast<const char *>(x->data);
    if (type == GGML_TYPE_F32) return {xd, x->nb[1]};
    const size_t stride = ggml_row_size(type, k);
    buffer.resize(stride * static_cast<size_t>(n_rows));
    const ggml_from_float_t from_float = ggml_get_type_traits_cpu(type)->from_float;
    for (int64_t r = 0; r < n_rows; ++r)
        from_float(reinterpret_cast<const float *>(xd + r * x->nb[1]), buffer.data() + r * stride, k);
    return {buffer.data(), stride};
}

// dst rows [r0, r1) of every column: dst [N, M] = w [K, N] · x [K, M].
void product_rows(ggml_tensor *dst, const DotRows &xr, int64_t r0, int64_t r1) {
    const ggml_tensor *w = dst->src[0];
    const ggml_vec_dot_t vec_dot = ggml_get_type_traits_cpu(w->type)->vec_dot;
    const int k = static_cast<int>(w->ne[0]);
    const int64_t n = w->ne[1], m = ggml_nrows(dst->src[1]);
    const char *wd = static_cast<const char *>(w->data);
    float *out = static_cast<float *>(dst->data);
    for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = 0; c < m; ++c)
            vec_dot(k, out + c * n + r, 0, wd + r * w->nb[1], 0, xr.rows + c * xr.stride, 0, 1);
}

void mat_vec_custom(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *w = dst->src[0], *x = dst->src[1];
    const int64_t n = w->ne[1];
    thread_local std::vector<char> buffer;
    const DotRows xr = dot_rows(w, x, buffer);
    const int width = fan_out_width();
    const int64_t work = w->ne[0] * n * ggml_nrows(x);
    if (nth == 1 && width > 1 && work >= k_pool_work) {
        const int64_t blocks = (n + k_row_block - 1) / k_row_block;
        const int parts = static_cast<int>(
            std::clamp<int64_t>(work / k_part_work, 1, std::min<int64_t>(blocks, width * k_parts_per_participant)));
        WorkPool::shared().run(parts, width - 1, [&](int part) {
            int64_t r0, r1;
            part_rows(n, parts, part, r0, r1);
            product_rows(dst, xr, r0, r1);
        });
        return;
    }
    int64_t r0, r1;
    part_rows(n, nth, ith, r0, r1);
    product_rows(dst, xr, r0, r1);
}

} // namespace

bool mat_vec_fits(const ggml_tensor *w, const ggml_tensor *x) {
    if (w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != ggml_type_size(w->type)) return false;
    const ggml_type_traits_cpu *traits = ggml_get_type_traits_cpu(w->type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    const ggml_type dot_type = traits->vec_dot_type;
    if (dot_type != GGML_TYPE_F32 && ggml_get_type_traits_cpu(dot_type)->from_float == nullptr) return false;
    const int64_t k = w->ne[0];
    if (k % ggml_blck_size(w->type) != 0 || k % ggml_blck_size(dot_type) != 0) return false;
    if (x->type != GGML_TYPE_F32 || x->ne[0] != k || x->nb[0] != sizeof(float)) return false;
    if (!(x->ne[2] == 1 && x->ne[3] == 1) && !ggml_is_contiguous(x)) return false;
    return ggml_nrows(x) < k_sgemm_min_rows && k * w->ne[1] >= k_mat_vec_min_work && k <= INT32_MAX;
}

ggml_tensor *mul_mat_vec(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, bool host) {
    if (!host || !mat_vec_fits(w, x)) return mul_mat_sgemm(ctx, w, x, host);
    ggml_tensor *args[2] = {w, x};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, mat_vec_custom,
                                    GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "%s.mv", ggml_get_name(w));
    return y;
}

} // namespace ops
} // namespace velora
