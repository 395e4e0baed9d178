/*
 * Keeps one mask row per stream, each as wide as the window, so any change of size means
 * rebuilding the whole mask. For a position past the window grow_to has to run before reveal or
 * reveal_row, because both silently ignore positions outside it.
 */
#include "common/decode/step_window.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"

namespace velora {
namespace decode {

StepWindow::StepWindow(int32_t streams, int32_t initial, int32_t cap) : streams_(streams), size_(initial), cap_(cap) {
    reset(0);
}

bool StepWindow::grow_to(int32_t position) {
    if (position < size_) return false;
    // Counts in 64 bits so that doubling cannot overflow, and starts at 1 so that an empty window
    // can grow. Size 64, cap 200 and position 130 give 128, then 256, cut to 200.
    int64_t wider = std::max(size_, 1);
    while (wider <= position && wider < cap_)
        wider *= 2;
    const int32_t next = static_cast<int32_t>(std::min<int64_t>(wider, cap_));
    // A window already at its cap also returns false, so false does not prove that the position
    // fits.
    if (next == size_) return false;
    size_ = next;
    reset(position);
    return true;
}

void StepWindow::reset(int32_t visible) {
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY);
    const ggml_fp16_t shown = ggml_fp32_to_fp16(0.0f);
    const size_t row = static_cast<size_t>(std::max(size_, 0));
    mask_.assign(static_cast<size_t>(std::max(streams_, 0)) * row, hidden);
    const size_t n = std::min(static_cast<size_t>(std::max(visible, 0)), row);
    for (size_t r = 0; r < static_cast<size_t>(std::max(streams_, 0)); ++r)
        std::fill_n(mask_.begin() + static_cast<std::ptrdiff_t>(r * row), n, shown);
}

void StepWindow::reveal(int32_t position) {
    if (position < 0 || position >= size_) return;
    const ggml_fp16_t shown = ggml_fp32_to_fp16(0.0f);
    for (size_t r = 0; r < static_cast<size_t>(streams_); ++r)
        mask_[r * static_cast<size_t>(size_) + static_cast<size_t>(position)] = shown;
}

void StepWindow::reveal_row(int32_t row, int32_t position) {
    if (row < 0 || row >= streams_ || position < 0 || position >= size_) return;
    mask_[static_cast<size_t>(row) * static_cast<size_t>(size_) + static_cast<size_t>(position)] =
        ggml_fp32_to_fp16(0.0f);
}

void StepWindow::upload(ggml_tensor *t) const {
    ggml_backend_tensor_set(t, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
}

} // namespace decode
} // namespace velora
