// The FastConformer encoder's convolution kernels and block settings on a backend, shared by the
// offline and the streaming encoder graphs.
#pragma once

#include "common/fastconformer/hparams.h"
#include "common/nn/conformer.h"
#include "ggml.h"

namespace velora {
namespace fastconformer {

// The convolution kernels of the encoder stem and blocks on a backend: direct pointwise products as
// the backend allows, direct depthwise convolutions unless switched off (in the stem also off on
// Metal), causal subsampling for chunked_limited models, the length-masking forms when masking is on.
conformer::ConvPolicy encoder_conv_policy(const EncoderHParams &hp, const char *backend_name);

// Block settings shared by the offline and streaming encoders: geometry, attention type, flash
// attention (environment switches applied), convolution padding and norm.
conformer::BlockParams encoder_block_params(const EncoderHParams &hp, const conformer::ConvPolicy &policy,
                                            ggml_type attention_type);

} // namespace fastconformer
} // namespace velora
