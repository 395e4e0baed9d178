// Depthwise-striding subsampling stem in front of the conformer blocks: five 2-D convolutions with
// three ReLUs subsample time and frequency by 8 each, then a linear projection to d_model.
#pragma once

#include "common/nn/conformer.h"
#include "ggml.h"

namespace velora {
namespace conformer {

// Every bias may be NULL. conv0: 1 -> C channels, 3 x 3; conv2 and conv5: 3 x 3 depthwise; conv3 and
// conv6: 1 x 1 pointwise; out_w: [F3 x C, d_model].
struct PreEncodeView {
    ggml_tensor *conv0_w = nullptr;
    ggml_tensor *conv0_b = nullptr;
    ggml_tensor *conv2_w = nullptr;
    ggml_tensor *conv2_b = nullptr;
    ggml_tensor *conv3_w = nullptr;
    ggml_tensor *conv3_b = nullptr;
    ggml_tensor *conv5_w = nullptr;
    ggml_tensor *conv5_b = nullptr;
    ggml_tensor *conv6_w = nullptr;
    ggml_tensor *conv6_b = nullptr;
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr;
};

// Per-stage frame masks that build_pre_encode creates as F32 graph inputs [1, T_stage, 1, B]; the
// caller fills them with 1 for real frames and 0 for padding. Handles not needed stay NULL.
struct PreEncodeValidMasks {
    ggml_tensor *valid_s1 = nullptr;
    ggml_tensor *valid_s2 = nullptr;
    ggml_tensor *valid_s3 = nullptr;
    ggml_tensor *extent_s2 = nullptr;
    ggml_tensor *extent_s3 = nullptr;
};

// mel: [T, n_mels, 1, B]; returns [d_model, T3, B], or NULL (error logged) when out_w does not take the
// flattened width. name_prefix NULL: no names; family_name NULL: "conformer"; masks may be NULL.
ggml_tensor *build_pre_encode(ggml_context *ctx, const PreEncodeView &view, ggml_tensor *mel, const ConvPolicy &policy,
                              const char *name_prefix, const char *family_name, PreEncodeValidMasks *masks);

} // namespace conformer
} // namespace velora
