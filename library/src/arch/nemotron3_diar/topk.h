// The selection of a CPU top-k (largest values, unsorted) as the ATen tensor library makes it over
// the LLVM standard library: which of several equal values at the k-th place are chosen depends on
// these exact algorithms, and the speaker cache is chosen by them.
#pragma once

#include <cstdint>
#include <vector>

namespace velora {
namespace nemotron3_diar {

// Indices of the k selected values, in their resulting order: with n >= 64 k the heap partial sort
// of the first k positions, otherwise nth_element at k - 1 (introselect with its small-range
// selection sort). NaN counts as largest; k is clamped to 0 .. n.
std::vector<int64_t> aten_topk_indices(const std::vector<double> &values, int64_t k);

} // namespace nemotron3_diar
} // namespace velora
