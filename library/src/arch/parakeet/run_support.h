// What every parakeet graph run shares: elapsed-time counting, the attention compute type of a
// session, the session's scheduler and compute context; the encoder's convolution and block
// settings are the FastConformer kit's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/parakeet/hparams.h"
#include "common/fastconformer/block_settings.h"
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

using fastconformer::encoder_block_params;
using fastconformer::encoder_conv_policy;

} // namespace parakeet
} // namespace velora
