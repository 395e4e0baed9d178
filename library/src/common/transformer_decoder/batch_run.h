// The batched run of the conformer encoder-decoder families: the clips' mel features computed in
// parallel, each clip encoded alone, then every clip decoded together through the batched
// encoder-decoder step loop, one result set per clip. The family supplies its front end, length
// check, encoder, budget and result through hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/transformer_decoder/run_steps.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace transformer_decoder {

struct BatchHooks {
    // One clip's mel features with one front-end thread.
    std::function<velora_status(const float *pcm, int n_samples, std::vector<float> &mel, int32_t &frames)> mel;
    // Whether a clip of `frames` mel frames is too long (logged with the clip's index).
    std::function<bool(int32_t frames, int clip)> too_long;
    // The encoder over one clip's features into `out` (T rows of the decoder width).
    std::function<velora_status(const std::vector<float> &mel, int32_t frames, std::vector<float> &out, int32_t &T)>
        encode;
    // The token budget of the longest clip's T encoder frames in an n_ctx context.
    std::function<int32_t(int32_t t_max, int32_t n_ctx)> budget;
    // The result of one decoded clip.
    std::function<void(velora_session::ResultSet &r, const std::vector<int32_t> &tokens)> fill;
    // Logs a failed batched cache of `cap` positions per clip.
    std::function<void(int32_t cap, int32_t t_max, int n)> cache_failure;
};

// Runs `n` clips with the shared `prompt` in an n_ctx context, `d.tag` opening the messages
// ("<family> run_batch"), and appends one result set per clip: a clip that could not be encoded
// carries only its status (VELORA_ERR_AUDIO_TOO_LONG or VELORA_ERR_INVALID_ARGUMENT). Returns
// VELORA_OK, or the status of a failure that leaves no result sets.
velora_status run_batched(ClipDecoder &d, const BatchHooks &hooks, const float *const *pcm, const int *n_samples, int n,
                          const std::vector<int32_t> &prompt, int32_t n_ctx, int32_t end_token);

} // namespace transformer_decoder
} // namespace velora
