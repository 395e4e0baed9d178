/*
 * Maps ever-growing positions onto a fixed number of cache rows and builds the matching attention
 * mask.
 */
#include "common/llm/ring_kv.h"

#include <algorithm>
#include <cmath>

namespace velora {
namespace llm {

int64_t ring_row(int64_t position, int32_t n_kv) { return n_kv > 0 ? position % n_kv : 0; }

void fill_ring_mask(std::vector<ggml_fp16_t> &mask, int32_t n_kv, int64_t position, int32_t window) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    mask.assign(static_cast<size_t>(std::max(n_kv, 0)), closed);
    if (n_kv < 1 || position < 0) return;
    const int64_t span = std::min<int64_t>(std::max(window, 1), n_kv);
    // With 4 rows, position 5 and window 3, positions 3, 4 and 5 open rows 3, 0 and 1. Because
    // span is capped at n_kv, no row is visited twice.
    for (int64_t q = std::max<int64_t>(position - span + 1, 0); q <= position; ++q)
        mask[static_cast<size_t>(ring_row(q, n_kv))] = open;
}

int32_t ring_filled(int64_t position, int32_t n_kv) {
    return static_cast<int32_t>(std::min<int64_t>(position + 1, n_kv));
}

} // namespace llm
} // namespace velora
