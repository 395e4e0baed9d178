// Load-time pieces a FastConformer family's model shares: the NeMo log-mel front end of the file's
// geometry, and the F32 copies of F16 pointwise convolutions on the CPU.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend_plan.h"
#include "common/audio/frontend_keys.h"
#include "common/audio/mel.h"
#include "common/fastconformer/weights.h"
#include "ggml-backend.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace fastconformer {

// The file's geometry with a symmetric Hann window and per-feature normalisation, the file's own
// "frontend.mel_filterbank" and "frontend.window" when it has them (a present table of the wrong
// size refuses the load): VELORA_OK or VELORA_ERR_GGUF_LOAD.
velora_status install_nemo_mel(const FrontendHParams &fe, const gguf_context *gguf, const std::string &path,
                               const char *caller, std::optional<MelFrontend> &mel);

// F32 copies of the blocks' F16 pointwise-convolution weights (pointwise1 before pointwise2, block
// order) when the plan's primary backend is the CPU without the sgemm operation's packed kernel; the
// copies live in the context and buffer given.
velora_status promote_pointwise_to_f32(std::vector<Block> &blocks, const BackendPlan &plan, const char *caller,
                                       ggml_context *&ctx, ggml_backend_buffer_t &buffer);

} // namespace fastconformer
} // namespace velora
