/*
 * Fills a greedy-decoding config whose growth cap equals its starting window, so decoding stays
 * within n_kv positions.
 */
#include "common/llm/fixed_window.h"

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

} // namespace llm
} // namespace velora
