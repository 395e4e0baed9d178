/*
 * Turns received samples into mel frames and transposes the new ones from bin-major to
 * frame-major. The frame count advances only after the append, and failures return before it, so a
 * failed call leaves mel and mel_frames unchanged.
 */
#include "common/diar/stream_mel.h"

#include <algorithm>

namespace velora {
namespace diar {

velora_status append_complete_mel_frames(const MelFrontend &fe, const StreamMel &s, int64_t hop, int64_t n_fft,
                                         bool final, int n_threads, bool short_audio_status) {
    int64_t ready = s.received / hop;
    if (!final) {
        const int64_t half = n_fft / 2;
        // With hop 160, n_fft 512 and 1600 samples, (1600 - 256) / 160 + 1 = 9 frames are ready,
        // one fewer than the 10 whole hops.
        ready = s.received < half ? 0 : std::min(ready, (s.received - half) / hop + 1);
    }
    if (ready <= s.mel_frames) return VELORA_OK;
    const int64_t start = first_sample_needed(s.mel_frames, hop);
    if (start < s.pcm_first) return VELORA_ERR_INVALID_ARGUMENT;
    const size_t n_samples = static_cast<size_t>(s.received - start);
    int32_t n_mels = 0, got = 0;
    const int32_t st =
        fe.compute(s.pcm.data() + (start - s.pcm_first), n_samples, s.scratch, n_mels, got, n_threads, 0);
    if (st != 0) return short_audio_status ? fe.run_status(st, n_samples) : static_cast<velora_status>(st);
    // start is a multiple of hop, so scratch column 0 is exactly frame base.
    const int64_t base = start / hop;
    if (ready - base > got) return VELORA_ERR_INVALID_ARGUMENT;
    for (int64_t f = s.mel_frames; f < ready; ++f)
        for (int32_t b = 0; b < n_mels; ++b)
            s.mel.push_back(s.scratch[static_cast<size_t>(b) * got + (f - base)]);
    s.mel_frames = ready;
    return VELORA_OK;
}

} // namespace diar
} // namespace velora
