// The gigaam log-mel front end: frame counts, the clamp of silence, the power spectrum against a
// double-precision DFT for both FFT lengths, zero padding of a short window and thread independence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/gigaam/frontend.h"
#include "fixtures/gguf_fixture.h"

namespace {

using velora::gigaam::GigaamMelFrontend;

// A front end whose band m is bin m alone, so the log-mel is the log power spectrum.
GigaamMelFrontend identity_bands(int n_fft, int win) {
    // The filter matrix is bins by bins with ones on the diagonal, stored band after band. The
    // window is a periodic Hann, divided by win and not win - 1, and the hop is 160 samples.
    GigaamMelFrontend fe;
    const int bins = n_fft / 2 + 1;
    std::vector<float> fb(static_cast<size_t>(bins * bins), 0.0f), window(static_cast<size_t>(win));
    for (int m = 0; m < bins; ++m)
        fb[static_cast<size_t>(m * bins + m)] = 1.0f;
    for (int i = 0; i < win; ++i)
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / win));
    fe.init(bins, n_fft, win, 160, window, fb);
    return fe;
}

TEST(GigaamFrontend, FrameCounts) {
    const GigaamMelFrontend fe = identity_bands(320, 320);
    struct Case {
        int n, frames;
    };
    // Only whole windows count: frames = 1 + (n - 320) / 160, rounded down. So 479 samples still
    // give 1, 480 give 2, and 16000 give 1 + 98 = 99.
    for (const Case &c : {Case{320, 1}, Case{320 + 159, 1}, Case{320 + 160, 2}, Case{16000, 99}}) {
        std::vector<float> out;
        int frames = 0;
        const std::vector<float> pcm(static_cast<size_t>(c.n), 0.1f);
        ASSERT_EQ(fe.compute(pcm.data(), c.n, out, frames, 1), VELORA_OK);
        EXPECT_EQ(frames, c.frames) << c.n;
    }
    std::vector<float> out;
    int frames = 0;
    // One sample less than a window is an error, not a result of zero frames.
    const std::vector<float> pcm(319, 0.1f);
    EXPECT_EQ(fe.compute(pcm.data(), 319, out, frames, 1), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fe.compute(nullptr, 400, out, frames, 1), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(GigaamFrontend, SilenceIsClampedToLogOfTheFloor) {
    const GigaamMelFrontend fe = identity_bands(512, 400);
    std::vector<float> out;
    int frames = 0;
    const std::vector<float> pcm(800, 0.0f);
    ASSERT_EQ(fe.compute(pcm.data(), 800, out, frames, 1), VELORA_OK);
    // The power is raised to 1e-9 before the natural logarithm, and ln(1e-9) = -20.7233. Without
    // that floor, silence would give minus infinity.
    for (float v : out)
        ASSERT_NEAR(v, -20.7233f, 1e-4f);
}

TEST(GigaamFrontend, PowerSpectrumMatchesADirectTransform) {
    struct Case {
        int n_fft, win;
    };
    // The lengths cover a power of two, a length that is not one, and a window of 400 samples in a
    // transform of 512.
    for (const Case &c : {Case{512, 512}, Case{400, 400}, Case{512, 400}}) {
        SCOPED_TRACE(c.n_fft * 1000 + c.win);
        const GigaamMelFrontend fe = identity_bands(c.n_fft, c.win);
        // One window plus one hop of samples gives exactly two frames, so the second also checks
        // the step between frames.
        const std::vector<float> pcm = velora_test::random_values(static_cast<size_t>(c.win + 160), 11, 0.5f);
        std::vector<float> out;
        int frames = 0;
        ASSERT_EQ(fe.compute(pcm.data(), static_cast<int64_t>(pcm.size()), out, frames, 1), VELORA_OK);
        ASSERT_EQ(frames, 2);
        const int bins = c.n_fft / 2 + 1;
        for (int t = 0; t < frames; ++t)
            for (int k = 0; k < bins; ++k) {
                double re = 0.0, im = 0.0;
                // The sum stops at the window's length while the angle divides by n_fft: the
                // samples from win to n_fft are zeros in the padded transform and would add
                // nothing.
                for (int j = 0; j < c.win; ++j) {
                    const double x = static_cast<double>(pcm[static_cast<size_t>(t * 160 + j)]) * fe.window[j];
                    re += x * std::cos(-2.0 * M_PI * k * j / c.n_fft);
                    im += x * std::sin(-2.0 * M_PI * k * j / c.n_fft);
                }
                // The same limits as the front end's, 1e-9 and 1e9, are applied to the power
                // before the logarithm.
                const double want = std::log(std::min(std::max(re * re + im * im, 1e-9), 1e9));
                // The output is stored band by band, so frame t of bin k is at k * frames + t.
                ASSERT_NEAR(out[static_cast<size_t>(k * frames + t)], want, 2e-3) << "bin " << k << " frame " << t;
            }
    }
}

TEST(GigaamFrontend, ResultDoesNotDependOnTheThreadCount) {
    const GigaamMelFrontend fe = identity_bands(320, 320);
    // One second stays on one thread; thirteen (1299 frames) spread over workers whose frame blocks
    // interleave.
    for (int samples : {16000, 13 * 16000}) {
        const std::vector<float> pcm = velora_test::random_values(samples, 3, 0.5f);
        std::vector<float> one, many;
        int f1 = 0, f2 = 0;
        ASSERT_EQ(fe.compute(pcm.data(), samples, one, f1, 1), VELORA_OK);
        ASSERT_EQ(fe.compute(pcm.data(), samples, many, f2, 7), VELORA_OK);
        EXPECT_EQ(f1, f2) << samples;
        // The floats are compared exactly, with no tolerance: sharing the frames among 7 threads
        // must not change a single value.
        EXPECT_EQ(one, many) << samples;
    }
}

} // namespace
