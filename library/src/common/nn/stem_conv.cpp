#include "common/nn/stem_conv.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/nn/fan_out.h"
#include "common/nn/sgemm_kernel.h"
#include "platform/blas.h"

namespace velora {
namespace ops {

namespace {

// Stride and padding of a channelwise convolution, packed into the operation's user data.
constexpr int k_pad_bits = 16;
constexpr int k_largest_step = 64;

void *pack_geometry(int stride, int pad) {
    return reinterpret_cast<void *>(static_cast<intptr_t>((stride << k_pad_bits) | pad));
}

void unpack_geometry(void *userdata, int64_t &stride, int64_t &pad) {
    const intptr_t v = reinterpret_cast<intptr_t>(userdata);
    stride = v >> k_pad_bits;
    pad = v & ((intptr_t{1} << k_pad_bits) - 1);
}

// [begin, end) of `n` items for part i of `parts`.
void share_of(int64_t n, int64_t i, int64_t parts, int64_t &begin, int64_t &end) {
    begin = n * i / parts;
    end = n * (i + 1) / parts;
}

float value_at(const ggml_tensor *t, int64_t i) {
    return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t *>(t->data)[i])
                                    : static_cast<const float *>(t->data)[i];
}

bool is_weight_type(const ggml_tensor *t) { return t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32; }

bool bias_fits(const ggml_tensor *bias, int64_t channels) {
    return bias == nullptr ||
           (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == channels);
}

// One output row (all OW positions of one output row oh of channel c, batch entry b).
void channelwise_row(int64_t w, int64_t h, const float *taps, int64_t kw, int64_t kh, float bias, int64_t stride,
                     int64_t pad, int64_t oh, const float *plane, float *out, int64_t ow_count) {
    for (int64_t ow = 0; ow < ow_count; ++ow)
        out[ow] = bias;
    for (int64_t ky = 0; ky < kh; ++ky) {
        const int64_t ih = oh * stride + ky - pad;
        if (ih < 0 || ih >= h) continue;
        const float *row = plane + ih * w;
        for (int64_t kx = 0; kx < kw; ++kx) {
            // Output positions whose input column ow * stride + kx - pad lies inside the row.
            const int64_t first = kx >= pad ? 0 : (pad - kx + stride - 1) / stride;
            const int64_t reach = w - 1 - kx + pad;
            if (reach < 0) continue;
            const int64_t last = std::min(ow_count - 1, reach / stride);
            const float tap = taps[ky * kw + kx];
            const int64_t shift = kx - pad;
            for (int64_t ow = first; ow <= last; ++ow)
                out[ow] += tap * row[ow * stride + shift];
        }
    }
}

// dst [OW, OH, C, B] = src[0] x [W, H, Cx, B] convolved with src[1] [KW, KH, 1, C] plus src[2] [C].
void channelwise_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(channelwise_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *k = dst->src[1], *b = dst->src[2];
    int64_t stride = 1, pad = 0;
    unpack_geometry(userdata, stride, pad);
    const int64_t kw = k->ne[0], kh = k->ne[1], ow = dst->ne[0], oh = dst->ne[1], c = dst->ne[2];
    const int64_t rows = oh * c * dst->ne[3];
    int64_t r0 = 0, r1 = 0;
    share_of(rows, ith, nth, r0, r1);
    std::vector<float> taps(static_cast<size_t>(kw * kh));
    int64_t taps_of = -1;
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t row = r % oh, channel = (r / oh) % c, batch = r / (oh * c);
        if (channel != taps_of) {
            for (int64_t i = 0; i < kw * kh; ++i)
                taps[static_cast<size_t>(i)] = value_at(k, channel * kw * kh + i);
            taps_of = channel;
        }
        const int64_t in_channel = x->ne[2] == 1 ? 0 : channel;
        const float *plane =
            static_cast<const float *>(x->data) + (batch * x->ne[2] + in_channel) * x->ne[0] * x->ne[1];
        const float bias = b != nullptr ? static_cast<const float *>(b->data)[channel] : 0.0f;
        channelwise_row(x->ne[0], x->ne[1], taps.data(), kw, kh, bias, stride, pad, row, plane,
                        static_cast<float *>(dst->data) + r * ow, ow);
    }
}

// The taps of channel c of a [KW, KH, 1, C] kernel, widened.
void channel_taps(const ggml_tensor *k, int64_t c, std::vector<float> &taps) {
    const int64_t n = k->ne[0] * k->ne[1];
    taps.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        taps[static_cast<size_t>(i)] = value_at(k, c * n + i);
}

// dst [OW, OH, C, B] = channelwise(relu(channelwise(x, src[1], src[2])) * src[5], src[3], src[4]), both
// at stride 2: x src[0] [W, H, 1, B], kernels [KW, KH, 1, C], biases [C] or NULL, src[5] a [1, H', 1, B]
// row mask or NULL. Each thread takes whole (channel, batch) planes and holds one plane of the first
// convolution at a time.
void stem_pair_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(stem_pair_custom, dst, nth, userdata)) return;
    const ggml_tensor *x = dst->src[0], *k0 = dst->src[1], *b0 = dst->src[2], *k1 = dst->src[3], *b1 = dst->src[4];
    const ggml_tensor *mask = dst->src[5];
    const int64_t pad = reinterpret_cast<intptr_t>(userdata);
    const int64_t c = dst->ne[2], planes = c * dst->ne[3];
    const int64_t mid_w = (x->ne[0] + 2 * pad - k0->ne[0]) / 2 + 1, mid_h = (x->ne[1] + 2 * pad - k0->ne[1]) / 2 + 1;
    int64_t p0 = 0, p1 = 0;
    share_of(planes, ith, nth, p0, p1);
    if (p0 >= p1) return;
    thread_local std::vector<float> mid;
    mid.resize(static_cast<size_t>(mid_w * mid_h));
    std::vector<float> taps0, taps1;
    for (int64_t p = p0; p < p1; ++p) {
        const int64_t channel = p % c, batch = p / c;
        channel_taps(k0, channel, taps0);
        channel_taps(k1, channel, taps1);
        const float *plane = static_cast<const float *>(x->data) + batch * x->ne[0] * x->ne[1];
        const float bias0 = b0 != nullptr ? static_cast<const float *>(b0->data)[channel] : 0.0f;
        for (int64_t r = 0; r < mid_h; ++r)
            channelwise_row(x->ne[0], x->ne[1], taps0.data(), k0->ne[0], k0->ne[1], bias0, 2, pad, r, plane,
                            mid.data() + r * mid_w, mid_w);
        for (float &v : mid)
            v = v > 0.0f ? v : 0.0f;
        if (mask != nullptr) {
            const float *m = static_cast<const float *>(mask->data) + batch * mid_h;
            for (int64_t r = 0; r < mid_h; ++r)
                for (int64_t i = 0; i < mid_w; ++i)
                    mid[static_cast<size_t>(r * mid_w + i)] *= m[r];
        }
        const float bias1 = b1 != nullptr ? static_cast<const float *>(b1->data)[channel] : 0.0f;
        float *out = static_cast<float *>(dst->data) + p * dst->ne[0] * dst->ne[1];
        for (int64_t r = 0; r < dst->ne[1]; ++r)
            channelwise_row(mid_w, mid_h, taps1.data(), k1->ne[0], k1->ne[1], bias1, 2, pad, r, mid.data(),
                            out + r * dst->ne[0], dst->ne[0]);
    }
}

// dst [W, H, C_out, B] = src[1] [1, 1, C_in, C_out] applied to every position of src[0] [W, H, C_in,
// B], plus src[2] [C_out]: per batch entry the product (C_out x C_in) (C_in x W H).
// Positions [j0, j1) of one batch entry: y (C_out rows, `positions` apart) = a (C_out x C_in) times
// x (C_in rows, ldx apart), plus the bias.
void pointwise_block(const float *a, const ggml_tensor *b, const float *x, int64_t ldx, float *y, int64_t positions,
                     int64_t c_in, int64_t c_out, int64_t j0, int64_t j1) {
    if (packed_sgemm_available())
        packed_sgemm_rows(a, c_in, RowsMatrix{reinterpret_cast<const char *>(x), sizeof(float) * ldx, false}, y + j0,
                          positions, c_out, j1 - j0, c_in, false);
    else
        platform::sgemm_a_b(static_cast<int>(c_out), static_cast<int>(j1 - j0), static_cast<int>(c_in), a,
                            static_cast<int>(c_in), x, static_cast<int>(ldx), y + j0, static_cast<int>(positions));
    if (b == nullptr) return;
    const float *bias = static_cast<const float *>(b->data);
    for (int64_t o = 0; o < c_out; ++o)
        for (int64_t j = j0; j < j1; ++j)
            y[o * positions + j] += bias[o];
}

// Positions per product: in place, the copy of their input is 128 KiB for 256 channels. Both forms
// take the same blocks, so they give the same values.
constexpr int64_t k_block_positions = 128;

// dst [W, H, C_out, B] = src[1] [1, 1, C_in, C_out] applied to every position of src[0] [W, H, C_in,
// B], plus src[2] [C_out]: per batch entry the product (C_out x C_in) (C_in x W H), a block of
// positions at a time. In place (user data non-null, dst over src[0], C_in = C_out) each thread
// copies the input of a block of its positions before the block's results overwrite it.
void pointwise_custom(ggml_tensor *dst, int ith, int nth, void *userdata) {
    if (fan_out(pointwise_custom, dst, nth, userdata)) return;
    const bool in_place = userdata != nullptr;
    const ggml_tensor *x = dst->src[0], *k = dst->src[1], *b = dst->src[2];
    const int64_t positions = x->ne[0] * x->ne[1], c_in = x->ne[2], c_out = dst->ne[2], batches = x->ne[3];
    // Whole blocks of 16 positions per part, every batch entry's positions in one sequence.
    const int64_t blocks = (positions + 15) / 16;
    int64_t p0 = 0, p1 = 0;
    share_of(blocks * batches, ith, nth, p0, p1);
    if (p0 >= p1) return;
    std::vector<float> widened, copy;
    const float *a = static_cast<const float *>(k->data);
    if (k->type != GGML_TYPE_F32) {
        widened.resize(static_cast<size_t>(c_in * c_out));
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(k->data), widened.data(), c_in * c_out);
        a = widened.data();
    }
    if (in_place) copy.resize(static_cast<size_t>(c_in * k_block_positions));
    for (int64_t part = p0; part < p1;) {
        const int64_t batch = part / blocks, first = part % blocks;
        const int64_t last = std::min(blocks, first + (p1 - part)); // blocks [first, last) of this entry
        const int64_t j0 = first * 16, j1 = std::min(positions, last * 16);
        const float *xb = static_cast<const float *>(x->data) + batch * c_in * positions;
        float *yb = static_cast<float *>(dst->data) + batch * c_out * positions;
        for (int64_t s0 = j0; s0 < j1; s0 += k_block_positions) {
            const int64_t s1 = std::min(j1, s0 + k_block_positions), n = s1 - s0;
            if (!in_place) {
                pointwise_block(a, b, xb + s0, positions, yb, positions, c_in, c_out, s0, s1);
                continue;
            }
            for (int64_t c = 0; c < c_in; ++c)
                std::copy(xb + c * positions + s0, xb + c * positions + s1, copy.data() + c * n);
            pointwise_block(a, b, copy.data(), n, yb, positions, c_in, c_out, s0, s1);
        }
        part += last - first;
    }
}

bool fits_int(int64_t v) { return v >= 0 && v <= std::numeric_limits<int>::max(); }

bool pointwise_fits(const ggml_tensor *kernel, const ggml_tensor *bias, const ggml_tensor *x, bool host) {
    if (!host || !is_weight_type(kernel) || !ggml_is_contiguous(kernel)) return false;
    if (kernel->ne[0] != 1 || kernel->ne[1] != 1) return false;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != kernel->ne[2]) return false;
    const int64_t c_out = kernel->ne[3];
    return bias_fits(bias, c_out) && fits_int(x->ne[0] * x->ne[1]) && fits_int(x->ne[2]) && fits_int(c_out);
}

} // namespace

ggml_tensor *conv_2d_channelwise(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x, int stride,
                                 int pad, bool host) {
    if (!host || stride < 1 || stride > k_largest_step || pad < 0 || pad >= (1 << k_pad_bits)) return nullptr;
    if (!is_weight_type(kernel) || !ggml_is_contiguous(kernel) || kernel->ne[2] != 1) return nullptr;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return nullptr;
    const int64_t c = kernel->ne[3];
    if (x->ne[2] != 1 && x->ne[2] != c) return nullptr;
    if (!bias_fits(bias, c)) return nullptr;
    const int64_t w = x->ne[0] + 2 * static_cast<int64_t>(pad) - kernel->ne[0];
    const int64_t h = x->ne[1] + 2 * static_cast<int64_t>(pad) - kernel->ne[1];
    if (w < 0 || h < 0) return nullptr;
    ggml_tensor *args[3] = {x, kernel, bias};
    ggml_tensor *y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, w / stride + 1, h / stride + 1, c, x->ne[3], args, bias != nullptr ? 3 : 2,
                       channelwise_custom, GGML_N_TASKS_MAX, pack_geometry(stride, pad));
    ggml_format_name(y, "%s.channelwise", ggml_get_name(kernel));
    return y;
}

ggml_tensor *conv_2d_stem_pair(ggml_context *ctx, ggml_tensor *k0, ggml_tensor *b0, ggml_tensor *k1, ggml_tensor *b1,
                               ggml_tensor *x, ggml_tensor **mask, int pad, bool host) {
    if (!host || pad < 0 || pad >= (1 << k_pad_bits)) return nullptr;
    for (const ggml_tensor *k : {k0, k1})
        if (!is_weight_type(k) || !ggml_is_contiguous(k) || k->ne[2] != 1 || k->ne[3] != k0->ne[3]) return nullptr;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1) return nullptr;
    const int64_t c = k0->ne[3];
    if (!bias_fits(b0, c) || !bias_fits(b1, c)) return nullptr;
    const int64_t w0 = x->ne[0] + 2 * static_cast<int64_t>(pad) - k0->ne[0];
    const int64_t h0 = x->ne[1] + 2 * static_cast<int64_t>(pad) - k0->ne[1];
    if (w0 < 0 || h0 < 0) return nullptr;
    const int64_t w1 = w0 / 2 + 1 + 2 * static_cast<int64_t>(pad) - k1->ne[0];
    const int64_t h1 = h0 / 2 + 1 + 2 * static_cast<int64_t>(pad) - k1->ne[1];
    if (w1 < 0 || h1 < 0) return nullptr;
    ggml_tensor *rows = nullptr;
    if (mask != nullptr) {
        rows = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, h0 / 2 + 1, 1, x->ne[3]);
        ggml_set_input(rows);
        *mask = rows;
    }
    ggml_tensor *args[6] = {x, k0, b0, k1, b1, rows};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, w1 / 2 + 1, h1 / 2 + 1, c, x->ne[3], args, 6, stem_pair_custom,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void *>(static_cast<intptr_t>(pad)));
    ggml_format_name(y, "%s.stem_pair", ggml_get_name(k1));
    return y;
}

ggml_tensor *conv_2d_pointwise(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x, bool host) {
    if (!pointwise_fits(kernel, bias, x, host)) return nullptr;
    const int64_t c_out = kernel->ne[3];
    ggml_tensor *args[3] = {x, kernel, bias};
    ggml_tensor *y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], c_out, x->ne[3], args,
                                    bias != nullptr ? 3 : 2, pointwise_custom, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "%s.pointwise", ggml_get_name(kernel));
    return y;
}

ggml_tensor *conv_2d_pointwise_inplace(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x,
                                       bool host) {
    if (kernel->ne[3] != kernel->ne[2] || x->op == GGML_OP_NONE || x->view_src != nullptr ||
        (x->flags & (GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT | GGML_TENSOR_FLAG_PARAM)) != 0)
        return nullptr;
    if (!pointwise_fits(kernel, bias, x, host)) return nullptr;
    ggml_tensor *args[2] = {kernel, bias};
    ggml_tensor *y = ggml_custom_inplace(ctx, x, args, bias != nullptr ? 2 : 1, pointwise_custom, GGML_N_TASKS_MAX,
                                         reinterpret_cast<void *>(intptr_t{1}));
    ggml_format_name(y, "%s.pointwise", ggml_get_name(kernel));
    return y;
}

} // namespace ops
} // namespace velora
