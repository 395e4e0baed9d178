#include "common/nn/conformer_stem.h"

#include <cstdio>

#include "common/nn/gelu.h"
#include "common/nn/stem_conv.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace conformer {
namespace {

struct Stem {
    ggml_context *ctx;
    const char *prefix;

    ggml_tensor *name(ggml_tensor *t, const char *suffix) const {
        if (prefix != nullptr) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s.%s", prefix, suffix);
            ggml_set_name(t, buf);
        }
        return t;
    }

    ggml_tensor *mask_input(ggml_tensor *like, const char *mask_name) const {
        ggml_tensor *m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, like->ne[1], 1, like->ne[3]);
        ggml_set_name(m, mask_name);
        ggml_set_input(m);
        return m;
    }

    // On the CPU backend each convolution is one operation of our own with its bias; elsewhere the
    // policy's ggml form, then the bias.
    ggml_tensor *first_conv(ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, int pad, bool direct) const {
        if (ggml_tensor *y = ops::conv_2d_channelwise(ctx, w, b, x, 2, pad, ops::on_host(w))) return y;
        x = direct ? ggml_conv_2d_direct(ctx, w, x, 2, 2, pad, pad, 1, 1)
                   : ggml_conv_2d(ctx, w, x, 2, 2, pad, pad, 1, 1);
        return ops::add_conv_bias(ctx, x, b);
    }

    ggml_tensor *depthwise(ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, int pad, bool direct) const {
        if (ggml_tensor *y = ops::conv_2d_channelwise(ctx, w, b, x, 2, pad, ops::on_host(w))) return y;
        x = direct ? ops::conv_2d_dw_direct_f32(ctx, w, x, 2, 2, pad, pad, 1, 1)
                   : ops::conv_2d_dw_f32(ctx, w, x, 2, 2, pad, pad, 1, 1);
        return ops::add_conv_bias(ctx, x, b);
    }

    // x is read by this convolution alone: on the CPU its result overwrites x where the channels
    // match, unless tensors are dumped (x keeps its values for the dump then). `in_place` tells.
    ggml_tensor *pointwise(ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, bool f32, bool &in_place) const {
        in_place = false;
        if (!debug::enabled())
            if (ggml_tensor *y = ops::conv_2d_pointwise_inplace(ctx, w, b, x, ops::on_host(w))) {
                in_place = true;
                return y;
            }
        if (ggml_tensor *y = ops::conv_2d_pointwise(ctx, w, b, x, ops::on_host(w))) return y;
        x = f32 ? ops::conv_2d_f32(ctx, w, x, 1, 1, 0, 0, 1, 1) : ggml_conv_2d(ctx, w, x, 1, 1, 0, 0, 1, 1);
        return ops::add_conv_bias(ctx, x, b);
    }

    // Causal subsampling keeps F / 2 + 1 and T / 2 + 1 positions per stage; the one extra trailing
    // position that the padding of 2 yields is zeroed.
    ggml_tensor *causal_trim(ggml_tensor *x, int64_t &f, int64_t &t) const {
        f = f / 2 + 1;
        t = t / 2 + 1;
        if (x->ne[0] <= f && x->ne[1] <= t) return x;
        const int64_t ef = x->ne[0] > f ? x->ne[0] - f : 0, et = x->ne[1] > t ? x->ne[1] - t : 0;
        ggml_tensor *ones = ops::filled(ctx, x->ne[0] - ef, x->ne[1] - et, 1, 1, 1.0f);
        ones = ggml_pad_ext(ctx, ones, 0, static_cast<int>(ef), 0, static_cast<int>(et), 0, 0, 0, 0);
        return ggml_mul_inplace(ctx, x, ones);
    }
};

} // namespace

ggml_tensor *build_pre_encode(ggml_context *ctx, const PreEncodeView &view, ggml_tensor *mel, const ConvPolicy &policy,
                              const char *name_prefix, const char *family_name, PreEncodeValidMasks *masks) {
    const Stem s{ctx, name_prefix};
    const int pad = policy.causal_stem ? 2 : 1;

    ggml_tensor *x = s.name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t"); // [F, T, 1, B]
    int64_t f = x->ne[0], t = x->ne[1];

    // Stage 1: full convolution, 1 -> C channels; with the policy's fused_stem (not causal), one
    // operation with the first depthwise convolution.
    ggml_tensor *pair = nullptr;
    if (policy.fused_stem && !policy.causal_stem) {
        pair = ops::conv_2d_stem_pair(ctx, view.conv0_w, view.conv0_b, view.conv2_w, view.conv2_b, x,
                                      masks != nullptr ? &masks->valid_s1 : nullptr, pad,
                                      ops::on_host(view.conv0_w) && ops::on_host(view.conv2_w));
        if (pair != nullptr && masks != nullptr) ggml_set_name(masks->valid_s1, "pre_encode.valid_mask.s1");
    }
    if (pair == nullptr) {
        x = s.name(s.first_conv(view.conv0_w, view.conv0_b, x, pad, policy.direct_conv0), "conv0");
        x = s.name(ggml_relu(ctx, x), "relu0");
        if (masks != nullptr) {
            masks->valid_s1 = s.mask_input(x, "pre_encode.valid_mask.s1");
            x = ggml_mul(ctx, x, masks->valid_s1);
        }
        if (policy.causal_stem) x = s.causal_trim(x, f, t);
    }

    // Stages 2 and 3: depthwise stride 2, pointwise, ReLU.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
        ggml_tensor **valid, **extent;
    };
    PreEncodeValidMasks none;
    PreEncodeValidMasks &m = masks != nullptr ? *masks : none;
    const Stage stages[2] = {
        {view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
         "pre_encode.extent_mask.s2", &m.valid_s2, &m.extent_s2},
        {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
         "pre_encode.extent_mask.s3", &m.valid_s3, &m.extent_s3},
    };
    for (int i = 0; i < 2; ++i) {
        const Stage &st = stages[i];
        x = s.name(i == 0 && pair != nullptr ? pair : s.depthwise(st.dw_w, st.dw_b, x, pad, policy.direct_dw_stem),
                   st.dw_name);
        if (masks != nullptr && policy.extent_masks) {
            *st.valid = s.mask_input(x, st.valid_name);
            x = ggml_mul(ctx, x, *st.valid);
        }
        bool in_place = false;
        x = s.name(s.pointwise(st.pw_w, st.pw_b, x, policy.pw_stem_f32, in_place), st.pw_name);
        // After a convolution written in place the ReLU and the mask follow it there: the graph's
        // allocator does not reuse the memory under a view.
        x = s.name(in_place ? ggml_relu_inplace(ctx, x) : ggml_relu(ctx, x), st.relu_name);
        if (masks != nullptr) {
            ggml_tensor *mask = policy.extent_masks ? (*st.extent = s.mask_input(x, st.extent_name))
                                                    : (*st.valid = s.mask_input(x, st.valid_name));
            x = in_place ? ggml_mul_inplace(ctx, x, mask) : ggml_mul(ctx, x, mask);
        }
        if (policy.causal_stem && i == 0) x = s.causal_trim(x, f, t);
    }
    if (policy.causal_stem) {
        f = f / 2 + 1;
        t = t / 2 + 1;
        if (x->ne[0] > f || x->ne[1] > t) {
            const int64_t kf = x->ne[0] > f ? f : x->ne[0], kt = x->ne[1] > t ? t : x->ne[1];
            x = ggml_view_4d(ctx, x, kf, kt, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        }
    }

    // Flatten channels and frequencies, feature index c x F3 + f, and project.
    const int64_t f3 = x->ne[0], t3 = x->ne[1], c = x->ne[2], b = x->ne[3];
    if (view.out_w != nullptr && view.out_w->ne[0] != f3 * c) {
        log_msg(VELORA_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                family_name != nullptr ? family_name : "conformer", static_cast<long long>(f3 * c),
                static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    x = s.name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
    x = s.name(ggml_cont(ctx, x), "flat_pre");
    x = s.name(ggml_reshape_3d(ctx, x, f3 * c, t3, b), "flat");
    if (view.out_w == nullptr) return x;
    x = s.name(ops::mul_mat_acc32(ctx, view.out_w, x), "linear");
    if (view.out_b != nullptr)
        x = ggml_add(ctx, x, ggml_reshape_4d(ctx, view.out_b, ggml_nelements(view.out_b), 1, 1, 1));
    return s.name(x, "out");
}

} // namespace conformer
} // namespace velora
