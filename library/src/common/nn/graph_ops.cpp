/*
 * Composes ggml nodes into the layers that model graphs share; nothing is computed until the
 * caller runs the graph. Matrix products and layer norm ask on_host about the weight to choose
 * between a host kernel and plain ggml. The convolutions mostly unfold the input into columns of
 * kernel-sized patches, multiply those by the flattened kernel and reshape or permute the product
 * back to the usual layout.
 */
#include "common/nn/graph_ops.h"

#include "common/nn/gelu.h"
#include "common/nn/norm_op.h"
#include "common/nn/sgemm_op.h"

namespace velora {
namespace ops {

ggml_tensor *mul_mat_acc32(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    return mul_mat_sgemm(ctx, w, x, on_host(w));
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    ggml_tensor *y = mul_mat_acc32(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor *scale_shift(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    if (w != nullptr) x = ggml_mul(ctx, x, w);
    if (b != nullptr) x = ggml_add(ctx, x, b);
    return x;
}

ggml_tensor *filled(ggml_context *ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, float value) {
    return ggml_fill_inplace(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3), value);
}

ggml_tensor *named(ggml_tensor *t, const char *name) {
    if (t != nullptr && name != nullptr) ggml_set_name(t, name);
    return t;
}

// Marking the tensor as an input tells the graph allocator that its data comes from outside, so
// the caller can fill it after allocation and before the graph runs.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                   const char *name) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor *layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    return layer_norm_affine(ctx, x, w, b, 1e-5f, on_host(w));
}

// Moves each row of scores by one more place than the row after it, without index arithmetic. For
// a = 3, b = 2 and rows 1 2 3 and 4 5 6, padding gives 0 1 2 3 0 4 5 6; read in rows of b and
// without the first, that leaves 2 3 0 4 5 6, which are the rows 2 3 0 and 4 5 6.
ggml_tensor *rel_shift(ggml_context *ctx, ggml_tensor *x) {
    const int64_t a = x->ne[0], b = x->ne[1], c = x->ne[2], d = x->ne[3];
    // A zero column in front along dimension 0.
    ggml_tensor *padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor *r = ggml_reshape_4d(ctx, padded, b, a + 1, c, d);
    const size_t es = ggml_element_size(r);
    // Skipping one row of b leaves a gap between the slices of dimension 2, so the view has to be
    // made contiguous before the final reshape.
    ggml_tensor *v = ggml_view_4d(ctx, r, b, a, c, d, r->nb[1], r->nb[2], r->nb[3], b * es);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, v), a, b, c, d);
}

ggml_tensor *conv_2d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0, int p1,
                         int d0, int d1) {
    ggml_tensor *k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    ggml_tensor *im = ggml_im2col(ctx, k, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    // im: [KW x KH x IC, OW, OH, N]
    ggml_tensor *y = mul_mat_sgemm(ctx, ggml_reshape_2d(ctx, im, im->ne[0], im->ne[1] * im->ne[2] * im->ne[3]),
                                   ggml_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], k->ne[3]), on_host(kernel));
    // N comes before OC here; the permute swaps the two and the copy makes the result contiguous.
    y = ggml_reshape_4d(ctx, y, im->ne[1], im->ne[2], im->ne[3], k->ne[3]);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor *conv_1d_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int p0, int d0) {
    ggml_tensor *im = ggml_im2col(ctx, kernel, input, s0, 0, p0, 0, d0, 0, false, kernel->type);
    // im: [K x IC, OL, N]
    ggml_tensor *k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    const int64_t ol = im->ne[1], n = im->ne[2], oc = kernel->ne[2];
    ggml_tensor *y;
    if (n == 1) {
        // For a single sequence the patches go first, which yields [OL, OC] directly and saves the
        // permute and copy that the batched path below needs.
        y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im, im->ne[0], ol), k2);
        // F16 operands request F32 precision for the sums.
        if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, ol, oc, 1);
    }
    y = ggml_mul_mat(ctx, k2, im); // [OC, OL, N]
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor *conv_2d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0, int p1,
                            int d0, int d1) {
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    const int64_t c = input->ne[2], n = input->ne[3];
    ggml_tensor *k4 = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
    // Channels fold into the batch, so each is convolved alone as a one-channel image: C = 2 and N
    // = 3 make 6 images. Channels vary fastest among them, which lets the later reshape split them
    // into C and N again.
    ggml_tensor *in4 = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, c * n);
    ggml_tensor *im = ggml_im2col(ctx, k4, in4, s0, s1, p0, p1, d0, d1, true, kernel->type);
    // im: [KW x KH, OW, OH, C x N]
    const int64_t ow = im->ne[1], oh = im->ne[2];
    ggml_tensor *cols = ggml_reshape_4d(ctx, im, im->ne[0], ow * oh, c, n);
    // The kernel's last dimension is 1, so the same taps are broadcast over the N inputs.
    ggml_tensor *y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, k4, kw * kh, 1, c, 1), cols); // [1, OW x OH, C, N]
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_reshape_4d(ctx, y, ow, oh, c, n);
}

ggml_tensor *conv_2d_dw_direct_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                                   int p1, int d0, int d1) {
    ggml_tensor *k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, k, input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor *conv_1d_dw_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int p0, int d0) {
    const int64_t t = input->ne[0], c = input->ne[1], b = input->ne[2];
    // Taps per channel come from the element count, so the kernel may be shaped [K, C] or [K, 1,
    // C].
    const int64_t k = ggml_nelements(kernel) / c;
    ggml_tensor *in4 = ggml_reshape_4d(ctx, input, t, 1, c, b);
    // The one-dimensional im2col has its batch dimension taken up by the channels here, so only a
    // single sequence goes this way; larger batches use the direct depthwise operation with a
    // height of 1.
    if (b < 2) {
        ggml_tensor *k3 = ggml_reshape_3d(ctx, kernel, k, 1, c);
        ggml_tensor *im = ggml_im2col(ctx, k3, in4, s0, 0, p0, 0, d0, 0, false, kernel->type); // [K, OL, C]
        ggml_tensor *y = ggml_mul_mat(ctx, im, k3);                                            // [OL, 1, C]
        if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, y->ne[0], c, 1);
    }
    ggml_tensor *kf = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    ggml_tensor *k4 = ggml_reshape_4d(ctx, kf, k, 1, 1, c);
    ggml_tensor *y = ggml_conv_2d_dw_direct(ctx, k4, in4, s0, 1, p0, 0, d0, 1); // [OL, 1, C, B]
    return ggml_reshape_3d(ctx, y, y->ne[0], c, b);
}

ggml_tensor *fused_batch_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *shift) {
    // The reshape to [1, C, 1, 1] broadcasts each channel's value over time and batch, whatever
    // shape the weights were stored in.
    const int64_t c = ggml_nelements(scale);
    x = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, shift, 1, c, 1, 1));
}

ggml_tensor *add_conv_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias) {
    if (bias == nullptr) return x;
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, ggml_nelements(bias), 1));
}

} // namespace ops
} // namespace velora
