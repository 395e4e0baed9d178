// Piece lengths, quiet points and packet levels.
#include "helper/pieces.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace vorn::pieces {
namespace {

constexpr size_t k_tail_keep = 32000;     // a shorter rest joins the piece before it
constexpr size_t k_search_span = 320000;  // the quiet point lies in the last 20 s of a piece
constexpr size_t k_quiet_window = 320;    // 20 ms
constexpr size_t k_live_window = 144000;  // 9 s
constexpr size_t k_live_minimum = 64000;  // 4 s
constexpr size_t k_live_search = 32000;   // the last 2 s of the buffer
constexpr size_t k_live_run_frames = 8;   // 160 ms of 20 ms frames
constexpr float k_silence_level = 0.001f; // mean square below which a run counts as silent

float sum_of_squares(const float *x, size_t n) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i)
        s += x[i] * x[i];
    return s;
}

} // namespace

size_t piece_samples(int64_t max_ms) {
    if (max_ms < 1) return k_max_piece;
    // Limits past the cap give the cap (and never overflow on the way).
    if (max_ms >= static_cast<int64_t>((k_max_piece + k_piece_margin) / (k_sample_rate / 1000))) return k_max_piece;
    const int64_t samples = max_ms * static_cast<int64_t>(k_sample_rate / 1000) - static_cast<int64_t>(k_piece_margin);
    return std::clamp(static_cast<size_t>(std::max<int64_t>(samples, 0)), k_min_piece, k_max_piece);
}

int64_t effective_max_ms(std::optional<int64_t> session_max_ms, int64_t capabilities_max_ms) {
    if (session_max_ms && *session_max_ms >= 1) return *session_max_ms;
    return capabilities_max_ms;
}

size_t offline_cut(const float *samples, size_t total, size_t start, size_t piece) {
    const size_t stop = std::min(total, start + piece);
    if (total - stop < k_tail_keep) return total;
    const size_t lo = std::max(stop >= k_search_span ? stop - k_search_span : 0, start + k_min_piece);
    if (lo + k_quiet_window > stop) return stop;
    size_t cut = stop;
    float quietest = FLT_MAX; // a NaN energy is never below it
    for (size_t w = lo; w + k_quiet_window <= stop; w += k_quiet_window) {
        const float energy = sum_of_squares(samples + w, k_quiet_window);
        if (energy < quietest) {
            quietest = energy;
            cut = w + k_quiet_window / 2;
        }
    }
    return cut;
}

LiveWindow live_window(size_t piece) { return {std::min(piece, k_live_window), std::min(piece, k_live_minimum)}; }

size_t live_flush_length(const float *buffer, size_t n, const LiveWindow &w) {
    if (n < w.minimum) return 0;
    if (n >= w.window) return w.window;
    const size_t lo = n >= k_live_search ? n - k_live_search : 0;
    const size_t frames = (n - lo) / k_quiet_window;
    if (frames < k_live_run_frames) return 0;
    float energy[k_live_search / k_quiet_window];
    for (size_t f = 0; f < frames; ++f)
        energy[f] =
            sum_of_squares(buffer + lo + f * k_quiet_window, k_quiet_window) / static_cast<float>(k_quiet_window);
    size_t best_run = 0;
    float best_level = 0.0f;
    for (size_t r = 0; r + k_live_run_frames <= frames; ++r) {
        float sum = 0.0f;
        for (size_t f = r; f < r + k_live_run_frames; ++f)
            sum += energy[f];
        const float level = sum * 0.125f;
        if (r == 0 || level < best_level) {
            best_run = r;
            best_level = level;
        }
    }
    if (!(best_level < k_silence_level)) return 0;
    return lo + k_quiet_window * best_run + k_quiet_window * k_live_run_frames / 2;
}

float packet_rms(const float *samples, size_t n) {
    const float s = sum_of_squares(samples, n);
    return std::sqrt(s / static_cast<float>(n == 0 ? 1 : n));
}

} // namespace vorn::pieces
