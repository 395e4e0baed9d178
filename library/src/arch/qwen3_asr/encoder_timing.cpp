// Chunk timing, chunk packing and the positional table of the encoder.
#include <algorithm>
#include <cmath>

#include "arch/qwen3_asr/encoder.h"

namespace velora {
namespace qwen3_asr {

// Each halving rounds up, so a partial group of frames still yields a token: 100 frames go to 50,
// 25 and then 13.
int32_t aftercnn_len(int32_t n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

// With a half window of 50, 250 frames make 3 chunks of 100, 100 and 50 frames. The chunks give
// 13, 13 and 7 tokens, so 33 are valid out of 39 padded. Convolving the whole input at once would
// give 32, because rounding up happens once per chunk.
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams &hp) {
    EncoderTiming t;
    t.mel_frames = n_mel_frames;
    t.chunk_frames = 2 * hp.enc_n_window;
    // Nothing can be divided into chunks here, and a zero window would divide by zero below. The
    // run refuses a timing with fewer than one chunk.
    if (n_mel_frames < 1 || hp.enc_n_window < 1) return t;
    t.chunks = (n_mel_frames + t.chunk_frames - 1) / t.chunk_frames;
    t.last_chunk_frames = n_mel_frames - (t.chunks - 1) * t.chunk_frames;
    t.tokens_per_chunk = aftercnn_len(t.chunk_frames);
    t.last_chunk_tokens = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.chunks * t.tokens_per_chunk;
    t.valid_tokens = t.last_chunk_tokens + (t.chunks - 1) * t.tokens_per_chunk;
    t.whole_input_tokens = aftercnn_len(n_mel_frames);
    return t;
}

// Turns rows of n_frames into one block per chunk, each holding num_mels rows of chunk_frames
// values. The frames a short last chunk lacks stay at the zeros written by assign.
void pack_mel_chunks(const float *mel, int32_t num_mels, int32_t n_frames, const EncoderTiming &t,
                     std::vector<float> &out) {
    const size_t W = static_cast<size_t>(std::max(t.chunk_frames, 0));
    const size_t block = static_cast<size_t>(std::max(num_mels, 0)) * W;
    out.assign(block * static_cast<size_t>(std::max(t.chunks, 0)), 0.0f);
    for (int32_t k = 0; k < t.chunks; ++k) {
        const int32_t frames = k == t.chunks - 1 ? t.last_chunk_frames : t.chunk_frames;
        for (int32_t m = 0; m < num_mels; ++m) {
            const float *src = mel + static_cast<size_t>(m) * n_frames + static_cast<size_t>(k) * t.chunk_frames;
            std::copy(src, src + frames, out.begin() + static_cast<long>(k * block + static_cast<size_t>(m) * W));
        }
    }
}

// Each row holds the sines in its first half and the cosines in its second, not interleaved. An
// odd or too small channel count returns the table still zeroed.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t positions, double max_timescale) {
    std::vector<float> pe(static_cast<size_t>(std::max(channels, 0)) * static_cast<size_t>(std::max(positions, 0)),
                          0.0f);
    if (channels < 2 || channels % 2 != 0 || positions < 1) return pe;
    const int32_t half = channels / 2;
    // The wavelengths grow geometrically, so the last k gives an angle of t / max_timescale. A
    // half of 1 would divide by zero, hence the fixed step.
    const double step = half > 1 ? std::log(max_timescale) / static_cast<double>(half - 1) : 0.0;
    for (int32_t t = 0; t < positions; ++t)
        for (int32_t k = 0; k < half; ++k) {
            const double angle = static_cast<double>(t) * std::exp(-static_cast<double>(k) * step);
            pe[static_cast<size_t>(t) * channels + k] = static_cast<float>(std::sin(angle));
            pe[static_cast<size_t>(t) * channels + half + k] = static_cast<float>(std::cos(angle));
        }
    return pe;
}

} // namespace qwen3_asr
} // namespace velora
