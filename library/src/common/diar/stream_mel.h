// The mel frames of a diarizer stream: computed from the PCM received so far once each frame's
// analysis window is complete, and appended frame-major.
#pragma once

#include <cstdint>
#include <vector>

#include "common/audio/mel.h"
#include "velora.h"

namespace velora {
namespace diar {

// What a stream holds of its audio: the samples kept from sample `pcm_first` on, `received` samples
// in all, the frame-major mel frames computed so far (`mel_frames` of them; `mel` holds the ones
// the stream keeps) and the front end's bin-major output.
struct StreamMel {
    const std::vector<float> &pcm;
    int64_t pcm_first;
    int64_t received;
    std::vector<float> &mel;
    int64_t &mel_frames;
    std::vector<float> &scratch;
};

// Appends the frames that became complete: with `final` every whole hop, else the frames whose
// centred window (n_fft / 2 samples on either side) has arrived. The two frames before the first new
// one are recomputed, their windows reaching before it. VELORA_ERR_INVALID_ARGUMENT when samples or
// frames it needs are gone; a front-end failure as its result, or through MelFrontend::run_status
// with `short_audio_status`.
velora_status append_complete_mel_frames(const MelFrontend &fe, const StreamMel &s, int64_t hop, int64_t n_fft,
                                         bool final, int n_threads, bool short_audio_status);

// The first sample the next call still reads: two hops before the first frame not yet computed.
inline int64_t first_sample_needed(int64_t mel_frames, int64_t hop) {
    return mel_frames > 2 ? (mel_frames - 2) * hop : 0;
}

} // namespace diar
} // namespace velora
