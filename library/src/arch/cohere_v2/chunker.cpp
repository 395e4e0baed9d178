/*
 * Splits long audio into consecutive sample spans that cover it without gaps or overlap. The
 * splitter moves a start position forward; while more than one full-length piece remains, it hands
 * the last stretch before the length limit to an energy search and cuts at the start of the window
 * that search picks. A separate test tells whether audio is short enough for one pass, and its
 * limit is stricter than the splitter's own.
 */
#include "arch/cohere_v2/chunker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora {
namespace cohere_v2 {
namespace {

uint64_t rounded_samples(double v) {
    const double r = std::nearbyint(v); // the default rounding mode: to nearest, ties to even
    if (!(r > 0.0)) return 0;
    return static_cast<uint64_t>(r);
}

// The start of the quietest W-sample window of [t, e); ties keep the earlier window.
uint64_t quietest_window(const float *pcm, uint64_t t, uint64_t e, uint64_t W) {
    // The caller passes W < R, so the first window lies inside the zone. Windows step by W, and
    // one ending exactly at e is not tried: R = 8, W = 4 tests only offset 0.
    const uint64_t R = e - t;
    uint64_t cut = t;
    float best = std::numeric_limits<float>::infinity();
    for (uint64_t k = 0; k == 0 || (k + 1) * W < R; ++k) {
        const uint64_t s = t + k * W;
        double sum = 0.0;
        for (uint64_t i = s; i < s + W; ++i) {
            const float sq = pcm[i] * pcm[i];
            sum += static_cast<double>(sq);
        }
        const float energy = std::sqrt(static_cast<float>(sum / static_cast<double>(W)));
        if (energy < best) {
            best = energy;
            cut = s;
        }
    }
    return cut;
}

} // namespace

bool fits_single_pass(size_t n, const ChunkerParams &p) {
    const double seconds = static_cast<double>(n) / static_cast<double>(p.sample_rate);
    const double limit = std::max(static_cast<double>(p.max_audio_clip_s) - static_cast<double>(p.overlap_s), 0.0);
    return seconds <= limit;
}

std::vector<ChunkSpan> split_audio_chunks_energy(const float *pcm, size_t n_samples, const ChunkerParams &p) {
    const uint64_t n = n_samples;
    const uint64_t L = rounded_samples(static_cast<double>(p.max_audio_clip_s) * static_cast<double>(p.sample_rate));
    const uint64_t M = std::max<uint64_t>(L, 1);
    std::vector<ChunkSpan> spans;
    if (n <= M) {
        spans.push_back({0, n});
        return spans;
    }
    const uint64_t V =
        std::max<uint64_t>(rounded_samples(static_cast<double>(p.sample_rate) * static_cast<double>(p.overlap_s)), 1);
    const uint64_t W = static_cast<uint64_t>(std::max<int32_t>(p.energy_window_samples, 1));
    uint64_t g = 0;
    bool done = false;
    while (g + M < n) {
        const uint64_t e = g + M;
        const uint64_t t = V < L ? e - V : g;
        const uint64_t cut = W < e - t ? quietest_window(pcm, t, e, W) : (t + e) / 2;
        // The g + 1 floor makes each round advance by at least one sample, so the loop ends.
        const uint64_t end = std::max(std::min(n, cut), g + 1);
        spans.push_back({g, end});
        g = end;
        if (g >= n) {
            done = true;
            break;
        }
    }
    if (!done) spans.push_back({g, n});
    spans.erase(std::remove_if(spans.begin(), spans.end(), [](const ChunkSpan &s) { return s.start >= s.end; }),
                spans.end());
    return spans;
}

} // namespace cohere_v2
} // namespace velora
