// The square blocks of a stack of planes, shared out over a graph operation's threads, for kernels
// that read along one dimension of a plane and write along the other.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velora {
namespace ops {

constexpr int64_t k_grid_block = 32;

// Calls fn(plane, i0, i1, j0, j1) for the blocks [i0, i1) x [j0, j1) of k_grid_block x k_grid_block
// (shorter at the edges) of `planes` planes of rows x cols that thread ith of nth takes.
template <typename Fn> void for_each_grid_block(int64_t rows, int64_t cols, int64_t planes, int ith, int nth, Fn fn) {
    const int64_t blocks_i = (rows + k_grid_block - 1) / k_grid_block;
    const int64_t blocks_j = (cols + k_grid_block - 1) / k_grid_block;
    const int64_t per_plane = blocks_i * blocks_j, items = planes * per_plane;
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t plane = item / per_plane, block = item % per_plane;
        const int64_t i0 = block / blocks_j * k_grid_block, j0 = block % blocks_j * k_grid_block;
        fn(plane, i0, std::min(rows, i0 + k_grid_block), j0, std::min(cols, j0 + k_grid_block));
    }
}

} // namespace ops
} // namespace velora
