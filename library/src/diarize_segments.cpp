/*
 * Turns rows of speaker probabilities into timed segments by tracking, for each speaker, the frame
 * where the current active stretch began, or -1 when silent. Pushing rows opens and closes
 * stretches and moves the frame total on, which lets a stretch run across batches. Finished
 * segments collect per speaker, and a snapshot can be taken at any point; the one-shot conversion
 * is a single push, close and snapshot.
 */
#include "diarize_segments.h"

#include <cmath>
#include <limits>

#include "log.h"

namespace velora {

SpeakerSegmentEntry DiarizeSegmentBuilder::make_segment(int64_t start, int64_t end, int32_t speaker) const {
    SpeakerSegmentEntry e;
    // The end frame is exclusive. Times come from absolute frame indices, so rounding does not add
    // up: at 62.5 ms, frames 1 to 4 give 63 to 250 ms.
    e.start_ms = std::llround(frame_ms_ * static_cast<double>(start));
    e.end_ms = std::llround(frame_ms_ * static_cast<double>(end));
    e.speaker = speaker;
    // No confidence is computed here; test for it with isnan, since NaN equals nothing.
    e.confidence = std::numeric_limits<float>::quiet_NaN();
    return e;
}

velora_status DiarizeSegmentBuilder::push(const float *probs, size_t n_values, int32_t n_frames, int32_t n_speakers,
                                          double frame_ms) {
    const int32_t speakers = started_ ? n_speakers_ : n_speakers;
    if (n_frames < 0 || speakers < 0 || (!started_ && !(std::isfinite(frame_ms) && frame_ms >= 0.0))) {
        log_msg(VELORA_LOG_ERROR, "diarize segments: invalid probability shape (%d frames, %d speakers, %g ms)",
                n_frames, speakers, frame_ms);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // Widened to 64 bits first, as the product of two int32 counts can overflow 32 bits. Surplus
    // values are allowed and ignored.
    const uint64_t needed = static_cast<uint64_t>(n_frames) * static_cast<uint64_t>(speakers);
    if ((probs == nullptr && needed > 0) || n_values < needed) {
        log_msg(VELORA_LOG_ERROR,
                "diarize segments: probability buffer holds %zu values, %d frames x %d speakers need %llu",
                probs == nullptr ? size_t{0} : n_values, n_frames, speakers, static_cast<unsigned long long>(needed));
        return VELORA_ERR_INVALID_ARGUMENT;
    }

    // Set up only after the checks, so a rejected first push does not fix the speaker count or
    // frame length.
    if (!started_) {
        started_ = true;
        n_speakers_ = n_speakers;
        frame_ms_ = frame_ms;
        open_starts_.assign(static_cast<size_t>(n_speakers_), -1);
        closed_.assign(static_cast<size_t>(n_speakers_), {});
    }

    for (int32_t f = 0; f < n_frames; ++f) {
        // Frame index over all pushes: after a batch of 10, the third row of the next is frame 12.
        const int64_t g = total_frames_ + f;
        const float *row = probs + static_cast<size_t>(f) * static_cast<size_t>(n_speakers_);
        for (int32_t j = 0; j < n_speakers_; ++j) {
            // Exactly 0.5 counts as silent, and so does NaN. Probabilities 0.2, 0.7, 0.9, 0.4 open
            // at frame 1 and close at frame 3.
            const bool active = row[j] > 0.5f;
            int64_t &open = open_starts_[static_cast<size_t>(j)];
            if (active && open < 0) {
                open = g;
            } else if (!active && open >= 0) {
                closed_[static_cast<size_t>(j)].push_back(make_segment(open, g, j + 1));
                open = -1;
            }
        }
    }
    total_frames_ += n_frames;
    return VELORA_OK;
}

// Appends without clearing, so reusing a filled vector repeats the closed segments. The end of a
// still open segment is provisional and grows with later pushes.
void DiarizeSegmentBuilder::snapshot(std::vector<SpeakerSegmentEntry> &out) const {
    for (int32_t j = 0; j < n_speakers_; ++j) {
        const auto &closed = closed_[static_cast<size_t>(j)];
        out.insert(out.end(), closed.begin(), closed.end());
        const int64_t open = open_starts_[static_cast<size_t>(j)];
        if (open >= 0) out.push_back(make_segment(open, total_frames_, j + 1));
    }
}

void DiarizeSegmentBuilder::close_open() {
    for (int32_t j = 0; j < n_speakers_; ++j) {
        int64_t &open = open_starts_[static_cast<size_t>(j)];
        if (open < 0) continue;
        closed_[static_cast<size_t>(j)].push_back(make_segment(open, total_frames_, j + 1));
        open = -1;
    }
}

velora_status probs_to_segments(const std::vector<float> &probs, int32_t n_frames, int32_t n_speakers, double frame_ms,
                                std::vector<SpeakerSegmentEntry> &out) {
    DiarizeSegmentBuilder builder;
    if (velora_status st = builder.push(probs, n_frames, n_speakers, frame_ms)) return st;
    builder.close_open();
    builder.snapshot(out);
    return VELORA_OK;
}

} // namespace velora
