// The sessions and runs of the whole-run benchmarks: a session on a thread count, freed with its
// owner, and a run that counts as done when it decoded to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velora.h"

namespace velora_bench {

using Session = std::unique_ptr<velora_session, void (*)(velora_session *)>;

// A session of `model` on `threads` threads; empty when it cannot be made.
inline Session new_session(velora_model *model, int threads) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    velora_session *s = nullptr;
    if (model == nullptr || velora_session_init(model, &sp, &s) != VELORA_OK) s = nullptr;
    return Session(s, velora_session_free);
}

// A run over `pcm` that ended normally or stopped at the token budget or at a repetition (random
// weights decode to any length).
inline bool run_to_end(velora_session *s, const std::vector<float> &pcm) {
    const velora_status st = velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    return st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION;
}

} // namespace velora_bench
