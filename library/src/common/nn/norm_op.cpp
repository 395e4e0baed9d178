/*
 * Builds layer norm either as one custom graph node or as a chain of ggml nodes, depending on what
 * the tensors allow. When the graph runs, each backend thread enters the custom callback with its
 * own index, takes its share of the rows and hands them one by one to the row routine. The epsilon
 * and the shift flag travel inside the node's user-data pointer, so there is no parameter block to
 * keep alive until then.
 */
#include "common/nn/norm_op.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velora {
namespace ops {

namespace {

typedef double DoubleLanes __attribute__((vector_size(8 * sizeof(double))));
typedef float FloatLanes __attribute__((vector_size(8 * sizeof(float))));

// The sum of n values in double precision, eight lanes at a time.
template <typename Value> double sum_of(int64_t n, Value value) {
    DoubleLanes acc = {};
    int64_t i = 0;
    // With n = 20, two rounds cover values 0 to 15 and the scalar loop below adds 16 to 19.
    for (; i + 8 <= n; i += 8) {
        FloatLanes v;
        for (int l = 0; l < 8; ++l)
            v[l] = value(i + l);
        acc += __builtin_convertvector(v, DoubleLanes);
    }
    double s = 0.0;
    for (int l = 0; l < 8; ++l)
        s += acc[l];
    for (; i < n; ++i)
        s += static_cast<double>(value(i));
    return s;
}

// The eps and whether a shift is there, packed into the operation's user data.
struct NormParams {
    float eps;
    bool shift;
};

void layer_norm_custom(ggml_tensor *dst, const ggml_tensor *x, const ggml_tensor *w, const ggml_tensor *b, int ith,
                       int nth, void *userdata) {
    NormParams p;
    std::memcpy(&p, &userdata, sizeof p);
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    // Rounded-up shares: 5 rows over 4 threads give per = 2 and ranges 0-2, 2-4 and 4-5; the last
    // thread gets r0 = 6, r1 = 5 and does nothing.
    const int64_t per = (rows + nth - 1) / nth, r0 = per * ith, r1 = r0 + per < rows ? r0 + per : rows;
    const float *xs = static_cast<const float *>(x->data);
    const float *ws = static_cast<const float *>(w->data);
    // Without a shift the third source is w again, so the flag decides here, not the pointer b.
    const float *bs = p.shift ? static_cast<const float *>(b->data) : nullptr;
    float *ys = static_cast<float *>(dst->data);
    for (int64_t r = r0; r < r1; ++r)
        layer_norm_row(xs + r * n, ws, bs, p.eps, n, ys + r * n);
}

bool row_vector(const ggml_tensor *t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

} // namespace

void layer_norm_row(const float *x, const float *w, const float *b, float eps, int64_t n, float *y) {
    // Divides by n, so n must be above zero; layer_norm_affine checks this before choosing the
    // custom operation.
    const float mean = static_cast<float>(sum_of(n, [x](int64_t i) { return x[i]; }) / static_cast<double>(n));
    const double squares = sum_of(n, [x, mean](int64_t i) {
        const float v = x[i] - mean;
        return v * v;
    });
    // With zero variance and eps = 1e-12 the scale is about 1e6 instead of infinite.
    const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + eps);
    if (b != nullptr) {
        for (int64_t i = 0; i < n; ++i)
            y[i] = (x[i] - mean) * scale * w[i] + b[i];
    } else {
        for (int64_t i = 0; i < n; ++i)
            y[i] = (x[i] - mean) * scale * w[i];
    }
}

ggml_tensor *layer_norm_affine(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps,
                               bool host) {
    const int64_t n = x->ne[0];
    const bool fits = host && w != nullptr && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && n > 0 &&
                      row_vector(w, n) && (b == nullptr || row_vector(b, n));
    if (!fits) {
        ggml_tensor *y = ggml_norm(ctx, x, eps);
        if (w != nullptr) y = ggml_mul(ctx, y, w);
        if (b != nullptr) y = ggml_add(ctx, y, b);
        return y;
    }
    static_assert(sizeof(NormParams) <= sizeof(void *), "the parameters travel in the user-data pointer");
    const NormParams p{eps, b != nullptr};
    void *userdata = nullptr;
    std::memcpy(&userdata, &p, sizeof p);
    // The operation takes three source tensors, so w fills the slot of an absent b.
    return ggml_map_custom3(ctx, x, w, b != nullptr ? b : w, layer_norm_custom, GGML_N_TASKS_MAX, userdata);
}

} // namespace ops
} // namespace velora
