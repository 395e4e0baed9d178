// Where recordings are cut: the piece length a model can take, the quiet point an offline piece
// ends at, the silence a live buffer is flushed at, and the level of a live packet. Pure functions
// over 16 kHz mono samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorn::pieces {

inline constexpr size_t k_sample_rate = 16000;
inline constexpr size_t k_max_piece = 4800000;  // 300 s
inline constexpr size_t k_min_piece = 16000;    // 1 s
inline constexpr size_t k_piece_margin = 48000; // 3 s under the model's limit

// Piece length in samples for a model that takes at most `max_ms` of audio (below 1: no limit).
size_t piece_samples(int64_t max_ms);

// The limit to use: the session's when it is known and at least 1, else the capabilities' own.
int64_t effective_max_ms(std::optional<int64_t> session_max_ms, int64_t capabilities_max_ms);

// End of the offline piece that begins at `start`: the whole rest when less than 2 s would remain
// after a full piece, else the middle of the quietest 20 ms window in the last 20 s of the piece
// (never in its first second).
size_t offline_cut(const float *samples, size_t total, size_t start, size_t piece);

// Live buffering limits derived from the piece length.
struct LiveWindow {
    size_t window;  // pieces are at most this long
    size_t minimum; // no cut at silence before the buffer holds this much
};
LiveWindow live_window(size_t piece);

// How many leading samples of a live buffer to transcribe now: a full window once the buffer holds
// one, else the middle of the quietest 160 ms of its last 2 s when that is silent enough; 0 for
// nothing yet.
size_t live_flush_length(const float *buffer, size_t n, const LiveWindow &w);

// Root mean square of a packet in single precision (an empty packet gives 0).
float packet_rms(const float *samples, size_t n);

} // namespace vorn::pieces
