/*
 * Turns PCM samples into the encoder's input rows. compute_encoder_input fixes the frame count T
 * with stacked_frame_count, pads the clip if it is too short for T, runs the mel front end, adds
 * deltas where configured and lays stack_factor consecutive frames side by side in each row. T is
 * a multiple of stack_factor, so every row is full.
 */
#include "arch/granite5_ctc/encoder_input.h"

#include <algorithm>

#include "log.h"

namespace velora {
namespace granite5_ctc {

// Rounds up to a multiple of stack_factor: 16160 samples with a hop of 160 make 101 frames, and a
// stack of 2 raises that to 102. A clip shorter than one hop gives 0, as does a count beyond 32
// bits.
int32_t stacked_frame_count(const Granite5CtcHParams &hp, int64_t n_samples) {
    if (hp.frontend.hop_length <= 0 || hp.stack_factor <= 0 || n_samples <= 0) return 0;
    const int64_t frames0 = n_samples / hp.frontend.hop_length;
    const int64_t stacked = (frames0 + hp.stack_factor - 1) / hp.stack_factor * hp.stack_factor;
    return stacked > INT32_MAX ? 0 : static_cast<int32_t>(stacked);
}

// Half the difference between the next and the previous frame, with the neighbours held inside the
// row at both ends: 1, 3, 7 gives 1, 3, 2.
std::vector<float> window3_deltas(const std::vector<float> &mel, int32_t n_mels, int32_t frames) {
    std::vector<float> d(mel.size(), 0.0f);
    for (int32_t m = 0; m < n_mels; ++m) {
        const float *row = mel.data() + static_cast<size_t>(m) * frames;
        float *out = d.data() + static_cast<size_t>(m) * frames;
        for (int32_t t = 0; t < frames; ++t)
            out[t] = 0.5f * (row[std::min(t + 1, frames - 1)] - row[std::max(t - 1, 0)]);
    }
    return d;
}

velora_status compute_encoder_input(const MelFrontend &mel, const Granite5CtcHParams &hp, const float *pcm,
                                    int64_t n_samples, int32_t n_threads, std::vector<float> &out, int32_t &t_enc) {
    t_enc = 0;
    if (pcm == nullptr || n_samples <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    const int32_t T = stacked_frame_count(hp, n_samples);
    if (T <= 0) return VELORA_ERR_AUDIO_TOO_SHORT;
    // A clip one frame short of an even count is extended by silence until the front end yields T frames.
    std::vector<float> extended;
    // Enough samples for frame T - 1 to start inside the clip. For T = 102 and a hop of 160 that
    // is 16161, so a clip of 16160 gains one zero sample.
    const int64_t needed = static_cast<int64_t>(T - 1) * hp.frontend.hop_length + 1;
    if (n_samples < needed) {
        extended.assign(static_cast<size_t>(needed), 0.0f);
        std::copy(pcm, pcm + n_samples, extended.begin());
        pcm = extended.data();
        n_samples = needed;
    }
    std::vector<float> logmel;
    int32_t mels = 0, frames = 0;
    const int32_t rc = mel.compute(pcm, static_cast<size_t>(n_samples), logmel, mels, frames, n_threads, T);
    if (rc != 0) return mel.run_status(rc, static_cast<size_t>(n_samples));
    if (mels != hp.frontend.num_mels || frames != T) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", mels, frames,
                hp.frontend.num_mels, T);
        return VELORA_ERR_GGUF_LOAD;
    }
    const std::vector<float> delta = hp.deltas ? window3_deltas(logmel, mels, T) : std::vector<float>{};
    const int32_t W = mels * (hp.deltas ? 2 : 1);
    // Checked before `out` is sized, since the loop below writes T rows of W values into t_enc
    // rows of input_dim.
    if (int64_t{W} * hp.stack_factor != hp.input_dim) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", W * hp.stack_factor,
                hp.input_dim);
        return VELORA_ERR_GGUF_LOAD;
    }
    t_enc = T / hp.stack_factor;
    if (t_enc < 1) return VELORA_ERR_AUDIO_TOO_SHORT;
    out.assign(static_cast<size_t>(t_enc) * static_cast<size_t>(hp.input_dim), 0.0f);
    for (int32_t t = 0; t < T; ++t) {
        // With W = 160 and a stack of 2, frame 5 starts at 800, the second half of row 2.
        float *frame = out.data() + static_cast<size_t>(t) * W; // frame t starts row t / stack at slot t % stack
        for (int32_t m = 0; m < mels; ++m) {
            // The front end stores all frames of one mel band together, while the encoder wants
            // all bands of one frame together, so this loop also transposes.
            frame[m] = logmel[static_cast<size_t>(m) * T + t];
            if (hp.deltas) frame[mels + m] = delta[static_cast<size_t>(m) * T + t];
        }
    }
    return VELORA_OK;
}

} // namespace granite5_ctc
} // namespace velora
