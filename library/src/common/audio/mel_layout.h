// Mel frames between the front end's band-major layout and the frame-major one the encoders take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora {

// `out` becomes `frames` rows of n_mels values, row f holding frame f of a band-major buffer whose
// band b starts at b x stride (stride >= frames).
inline void band_to_frame_major(const float *band_major, int64_t stride, int64_t n_mels, int64_t frames,
                                std::vector<float> &out) {
    out.resize(static_cast<size_t>(frames * n_mels));
    for (int64_t b = 0; b < n_mels; ++b)
        for (int64_t f = 0; f < frames; ++f)
            out[static_cast<size_t>(f * n_mels + b)] = band_major[static_cast<size_t>(b * stride + f)];
}

} // namespace velora
