// Softmax attention computed on the host in double precision, the reference the graph tests hold
// the backends' attention against.
#pragma once

#include <cstdint>
#include <vector>

namespace velora_test {

// Unmasked multi-head attention over T positions: for head h, query position t and key position j
// the weight is softmax_j(q_t . k_j / sqrt(head_dim)) over the head's head_dim values, and row t of
// the result (heads x head_dim wide, head-major) sums the weighted v_j. Position t of q, k and v
// starts at t x stride, head h at h x head_dim after it.
std::vector<double> host_attention(const double *q, const double *k, const double *v, int64_t stride, int64_t T,
                                   int64_t heads, int64_t head_dim);

} // namespace velora_test
