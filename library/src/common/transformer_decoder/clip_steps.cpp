/*
 * Turns a clip's samples into mel features, sets how many tokens may be generated for it, and at
 * the end stores its result and picks the status to report. The session carries the features, the
 * timing and the stop flags between these steps.
 */
#include "common/transformer_decoder/clip_steps.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace transformer_decoder {

// With 80 ms frames, T = 750 is 60 s and gives 720 tokens, while T = 100 gives 96 and is raised to
// the floor of 512. In a context of 448 with a prompt of 10 the result is 438, since the context
// limit outranks the floor.
int32_t token_budget(double ms_per_frame, int32_t T, int32_t n_ctx, int32_t prompt_len) {
    int64_t base = T;
    if (ms_per_frame > 0.0) {
        const double tokens = ms_per_frame * T / 1000.0 * k_tokens_per_second;
        // The limit is compared as a double before the cast, because converting an out-of-range
        // double to an integer is undefined.
        base = tokens >= static_cast<double>(std::numeric_limits<int32_t>::max())
                   ? std::numeric_limits<int32_t>::max()
                   : std::max<int64_t>(static_cast<int64_t>(tokens), 0);
    }
    const int64_t b =
        std::min<int64_t>(std::max<int64_t>(base, k_min_budget), static_cast<int64_t>(n_ctx) - prompt_len);
    // A prompt longer than the context makes the difference negative, which becomes a budget of 0.
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

velora_status compute_clip_mel(const MelFrontend &fe, const float *pcm, int n_samples, int n_threads,
                               bool drop_padding_frame, std::vector<float> &mel, int32_t &frames) {
    int32_t bins = 0;
    frames = 0;
    const int32_t r = fe.compute(pcm, static_cast<size_t>(n_samples), mel, bins, frames, n_threads, 0);
    if (r != 0) return fe.run_status(r, static_cast<size_t>(n_samples));
    // Runs only after a successful compute, and the frame count it returns replaces the computed
    // one.
    if (drop_padding_frame) frames = fe.drop_nemo_padding_frame(mel, frames, static_cast<size_t>(n_samples));
    return VELORA_OK;
}

velora_status clip_features(EncDecSession &s, const std::optional<MelFrontend> &fe, const float *pcm, int n_samples,
                            bool drop_padding_frame, const char *tag, const char *no_frontend, int32_t &frames) {
    if (!fe.has_value()) {
        log_msg(VELORA_LOG_ERROR, "%s", no_frontend);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t start = now_us();
    if (velora_status st = compute_clip_mel(*fe, pcm, n_samples, 0, drop_padding_frame, s.mel, frames)) {
        log_msg(VELORA_LOG_ERROR, "%s: MelFrontend::compute failed (%s)", tag, velora_status_string(st));
        return st;
    }
    // Set only on success, so a failed front end leaves the previous timing in place.
    s.frontend_us = us_since(start);
    return VELORA_OK;
}

velora_status finish_clip(EncDecSession &s, velora_session::ResultSet &&result, velora_status loop) {
    // Stored before any status is looked at, so a failed, repeating or truncated run still leaves
    // its decoded part in the session.
    s.result = std::move(result);
    if (loop != VELORA_OK) return loop;
    if (s.repetition) return VELORA_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VELORA_ERR_OUTPUT_TRUNCATED;
    return VELORA_OK;
}

} // namespace transformer_decoder
} // namespace velora
