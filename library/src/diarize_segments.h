// Speaker segments from per-frame speaker-activity probabilities, in one pass or pushed batch by batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session.h"
#include "velora.h"

namespace velora {

// A speaker is active in a frame when its probability is above 0.5. Segment times are frame indices
// times the frame length, rounded to the nearest millisecond with halves away from zero.
class DiarizeSegmentBuilder {
  public:
    // Appends n_frames rows of probabilities. The first push fixes the speaker count and frame length;
    // later pushes use those. `n_values` is the number of floats at `probs`, which must hold
    // n_frames rows of the stored speaker count (VELORA_ERR_INVALID_ARGUMENT with an error line
    // otherwise, nothing read).
    velora_status push(const float *probs, size_t n_values, int32_t n_frames, int32_t n_speakers, double frame_ms);
    velora_status push(const std::vector<float> &probs, int32_t n_frames, int32_t n_speakers, double frame_ms) {
        return push(probs.data(), probs.size(), n_frames, n_speakers, frame_ms);
    }

    // Appends, speaker by speaker, the closed segments and the open one ending at the frames pushed so
    // far; closes nothing.
    void snapshot(std::vector<SpeakerSegmentEntry> &out) const;

    // Closes every open segment at the frames pushed so far.
    void close_open();

    int32_t n_speakers() const { return n_speakers_; }
    int64_t total_frames() const { return total_frames_; }

  private:
    SpeakerSegmentEntry make_segment(int64_t start, int64_t end, int32_t speaker) const;

    int32_t n_speakers_ = 0;
    double frame_ms_ = 0.0;
    int64_t total_frames_ = 0;
    bool started_ = false;
    std::vector<int64_t> open_starts_;
    std::vector<std::vector<SpeakerSegmentEntry>> closed_;
};

// One-shot conversion: every segment once, grouped by speaker in ascending number, in time order
// within a speaker; appended to `out`. VELORA_ERR_INVALID_ARGUMENT when the buffer is too small for the frames and
// speakers.
velora_status probs_to_segments(const std::vector<float> &probs, int32_t n_frames, int32_t n_speakers, double frame_ms,
                                std::vector<SpeakerSegmentEntry> &out);

} // namespace velora
