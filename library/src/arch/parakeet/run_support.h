// What every parakeet graph run shares: elapsed-time counting, the attention compute type of a
// session, the session's scheduler and compute context, and the encoder's convolution and block
// settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/parakeet/hparams.h"
#include "common/nn/conformer.h"
#include "ggml.h"
#include "phase_timer.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;

// The session's kv_type as the blocks' attention type: 1 F32, 2 F16, otherwise GGML_TYPE_COUNT (the
// block's own choice).
ggml_type attention_type(int32_t kv_type);

// The session's scheduler over its own compute backends (8192 nodes, no parallel copies, operation
// offload on), created on first use; false when it cannot be made.
bool ensure_session_sched(ParakeetSession &s, const ParakeetModel &m);

// Frees the session's compute context (its handles forgotten) and creates a no-allocation context
// of `bytes`; false when that fails.
bool replace_compute_ctx(ParakeetSession &s, size_t bytes);

// The convolution kernels of the encoder stem and blocks on a backend: direct pointwise products as
// the backend allows, direct depthwise convolutions unless switched off (in the stem also off on
// Metal), causal subsampling for chunked_limited models, the length-masking forms when masking is on.
conformer::ConvPolicy encoder_conv_policy(const ParakeetHParams &hp, const char *backend_name);

// Block settings shared by the offline and streaming encoders: geometry, attention type, flash
// attention (environment switches applied), convolution padding and norm.
conformer::BlockParams encoder_block_params(const ParakeetHParams &hp, const conformer::ConvPolicy &policy,
                                            ggml_type attention_type);

} // namespace parakeet
} // namespace velora
