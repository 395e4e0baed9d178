// Pieces of the moonshine run shared by the single-clip run and the batch run: compute-context
// sizes, the encoder pass and the result of one clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_session.h"
#include "common/decode/step_decoder.h"
#include "phase_timer.h"
#include "velora.h"

namespace velora {
namespace moonshine {

constexpr const char k_family[] = "moonshine";

constexpr uint64_t k_ctx_encoder = 8u << 20;
constexpr uint64_t k_ctx_cross = 4u << 20;
constexpr uint64_t k_ctx_token = 4u << 20;
constexpr uint64_t k_ctx_step = 8u << 20;
constexpr uint64_t k_ctx_batch_cross = 8u << 20;
constexpr uint64_t k_ctx_batch_step = 16u << 20;

// The KV window of the reusable step graphs: the smallest power of two that is at least 64 and at
// least the position count P.
int32_t step_span(int32_t positions);

// Logs a failed decoding step in the family's words: the compute context and the graph allocation
// as out of memory, a refused reusable graph, and a failed computation with its position (the
// reusable graph's "step compute", a fresh graph's "decoder compute").
void report_step_failure(decode::StepFailure failure, bool reused, int32_t n_past);

// Runs the encoder over one clip and leaves its output (T_enc x D) in `out`. `tag` opens the
// messages ("moonshine run" or "moonshine encode"); a batch clip logs no compute failure and
// names no stage in its context failure. VELORA_OK,
// VELORA_ERR_GGUF_LOAD, VELORA_ERR_OUT_OF_MEMORY or VELORA_ERR_BACKEND.
velora_status encode_clip(MoonshineSession &s, const MoonshineModel &m, const float *pcm, int n_samples,
                          std::vector<float> &out, int32_t &t_enc, const char *tag, bool batch_clip);

} // namespace moonshine
} // namespace velora
