#include "common/nn/depthwise_op.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/fast_exp.h"

namespace velora {
namespace ops {
namespace {

// Channels one pass over the taps accumulates: four AVX-512 registers.
constexpr int64_t k_channel_block = 64;
// The user data: the padding in the low bits, the first output frame above them.
constexpr int k_pad_bits = 16;
constexpr int64_t k_pad_mask = (int64_t{1} << k_pad_bits) - 1;

// The kernel tap-major, wt[k C + c] = kernel(k, c), F32.
void taps_by_channel(const ggml_tensor *kernel, int64_t taps, int64_t channels, std::vector<float> &wt) {
    wt.resize(static_cast<size_t>(taps * channels));
    for (int64_t c = 0; c < channels; ++c) {
        const char *row = static_cast<const char *>(kernel->data) + c * kernel->nb[2];
        for (int64_t k = 0; k < taps; ++k)
            wt[static_cast<size_t>(k * channels + c)] =
                kernel->type == GGML_TYPE_F32 ? reinterpret_cast<const float *>(row)[k]
                                              : ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(row)[k]);
    }
}

// Channels [c0, c0 + N) of output frame t into `row` (the frame's output): taps [k0, k1) read input frames t + k - pad.
// N a constant, so that the accumulators stay in registers.
template <int64_t N>
void frame_block(const float *x, const float *wt, const float *scale, const float *shift, float *row, int64_t channels,
                 int64_t t, int64_t pad, int64_t k0, int64_t k1, int64_t c0) {
    float acc[N] = {};
    for (int64_t k = k0; k < k1; ++k) {
        const float *xr = x + (t + k - pad) * channels + c0;
        const float *wr = wt + k * channels + c0;
        for (int64_t c = 0; c < N; ++c)
            acc[c] += wr[c] * xr[c];
    }
    float *out = row + c0;
    for (int64_t c = 0; c < N; ++c) {
        const float v = acc[c] * scale[c0 + c] + shift[c0 + c];
        out[c] = v * sigmoid_inline(v);
    }
}

// dst [C, n], output frames first .. first + n - 1, from src[0] x [C, T], src[1] kernel, src[2] scale,
// src[3] shift; the padding and the first frame in the user data. Thread ith of nth takes a run of
// output frames.
void depthwise_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(depthwise_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *kernel = dst->src[1];
    const int64_t packed = reinterpret_cast<intptr_t>(userdata);
    const int64_t pad = packed & k_pad_mask, first = packed >> k_pad_bits;
    const int64_t channels = x->ne[0], t_in = x->ne[1], taps = kernel->ne[0], n = dst->ne[1];
    const int64_t per = (n + nth - 1) / nth, t0 = first + per * ith, t1 = first + std::min(n, per * (ith + 1));
    if (t0 >= t1) return;
    thread_local std::vector<float> wt;
    taps_by_channel(kernel, taps, channels, wt);
    const float *in = static_cast<const float *>(x->data);
    const float *scale = static_cast<const float *>(dst->src[2]->data);
    const float *shift = static_cast<const float *>(dst->src[3]->data);
    float *y = static_cast<float *>(dst->data);
    for (int64_t t = t0; t < t1; ++t) {
        const int64_t k0 = std::max<int64_t>(0, pad - t), k1 = std::min(taps, t_in + pad - t);
        float *row = y + (t - first) * channels; // output frame t at row t - first of dst
        int64_t c0 = 0;
        for (; c0 + k_channel_block <= channels; c0 += k_channel_block)
            frame_block<k_channel_block>(in, wt.data(), scale, shift, row, channels, t, pad, k0, k1, c0);
        for (; c0 < channels; ++c0)
            frame_block<1>(in, wt.data(), scale, shift, row, channels, t, pad, k0, k1, c0);
    }
}

bool f32_vector(const ggml_tensor *t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

} // namespace

ggml_tensor *depthwise_scale_silu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *scale,
                                  ggml_tensor *shift, int pad, int64_t t0, int64_t n, bool host) {
    if (!host || pad < 0 || pad > k_pad_mask || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 ||
        x->ne[3] != 1)
        return nullptr;
    const int64_t channels = x->ne[0], taps = kernel->ne[0];
    if ((kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) || !ggml_is_contiguous(kernel) ||
        kernel->ne[1] != 1 || kernel->ne[2] != channels || kernel->ne[3] != 1)
        return nullptr;
    if (!f32_vector(scale, channels) || !f32_vector(shift, channels)) return nullptr;
    const int64_t t_out = x->ne[1] + 2 * int64_t{pad} - taps + 1;
    if (n < 1 || t0 < 0 || t0 + n > t_out) return nullptr;
    ggml_tensor *args[4] = {x, kernel, scale, shift};
    void *packed = reinterpret_cast<void *>(static_cast<intptr_t>(t0 << k_pad_bits | pad));
    ggml_tensor *y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, channels, n, 1, 1, args, 4, depthwise_custom, GGML_N_TASKS_MAX, packed);
    return ggml_format_name(y, "%s.dw", ggml_get_name(kernel));
}

} // namespace ops
} // namespace velora
