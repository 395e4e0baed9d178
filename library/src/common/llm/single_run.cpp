/*
 * Supplies the settings before a greedy run and the bookkeeping after it.
 */
#include "common/llm/single_run.h"

#include "phase_timer.h"

namespace velora {
namespace llm {

GreedyConfig fixed_window_greedy(int32_t eos, int32_t budget, int32_t n_kv, ggml_backend_t backend, bool flash) {
    GreedyConfig gc;
    gc.eos = eos;
    gc.budget = budget;
    gc.n_kv = n_kv;
    gc.kv_cap = n_kv;
    gc.backend = backend;
    gc.flash = flash;
    return gc;
}

velora_status finish_single_run(velora_session &s, velora_status decoded, Stop stop, int64_t t_decode,
                                const std::function<void()> &shape) {
    if (decoded != VELORA_OK && decoded != VELORA_ERR_ABORTED) return decoded;
    // Shaping runs before the clock is read, so decode_us includes it. The abort status is
    // returned only afterwards, so the partial text and its timing are already stored.
    shape();
    s.decode_us = us_since(t_decode);
    if (decoded == VELORA_ERR_ABORTED) return decoded;
    return stop_status(s, stop);
}

} // namespace llm
} // namespace velora
