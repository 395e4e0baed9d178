// Steps of one clip both conformer encoder-decoder families take before decoding: the log-mel
// features and the token budget of the encoded audio.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/audio/mel.h"
#include "common/transformer_decoder/encdec_session.h"
#include "velora.h"

namespace velora {
namespace transformer_decoder {

// Tokens generated per second of encoded audio, and the budget's floor.
constexpr double k_tokens_per_second = 12.0;
constexpr int32_t k_min_budget = 512;

// min(max(12 tokens per second of T encoder frames of ms_per_frame each, 512), n_ctx - prompt_len),
// at least 0; T in place of the rate's count when the frame duration is not positive.
int32_t token_budget(double ms_per_frame, int32_t T, int32_t n_ctx, int32_t prompt_len);

// Mel features of one clip (frames out), the NeMo padding frame dropped when `drop_padding_frame`:
// VELORA_OK or the front end's status.
velora_status compute_clip_mel(const MelFrontend &fe, const float *pcm, int n_samples, int n_threads,
                               bool drop_padding_frame, std::vector<float> &mel, int32_t &frames);

// The clip's features into s.mel, timed into s.frontend_us: without a front end the line
// `no_frontend` and VELORA_ERR_INVALID_ARGUMENT; a failing front end "<tag>: MelFrontend::compute
// failed (<status>)" and its status.
velora_status clip_features(EncDecSession &s, const std::optional<MelFrontend> &fe, const float *pcm, int n_samples,
                            bool drop_padding_frame, const char *tag, const char *no_frontend, int32_t &frames);

// The clip's result into the session, then the run's status: the decode loop's failure, else
// VELORA_ERR_OUTPUT_REPETITION or VELORA_ERR_OUTPUT_TRUNCATED as the loop stopped, else VELORA_OK.
velora_status finish_clip(EncDecSession &s, velora_session::ResultSet &&result, velora_status loop);

} // namespace transformer_decoder
} // namespace velora
