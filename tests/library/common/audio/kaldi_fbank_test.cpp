// Kaldi filter-bank features against a reference written out plainly in double precision: direct
// DFT, triangles linear in HTK mel from their formulas, stacking and CMVN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/kaldi_fbank.h"
#include "test_audio.h"

namespace {

using velora::KaldiFbankFrontend;
using velora::KaldiFbankParams;

// With a DC offset, which the front-end removes.
std::vector<float> test_audio(size_t n) { return velora_test::test_audio(n, 11, 0.05); }

// Builds a consistent set: out_dim is exactly one stacked row, for example 7 x 80 = 560. Scaling
// and CMVN keep their defaults unless a test sets them.
KaldiFbankParams params(int mels, int len, int shift, int lfr_m, int lfr_n) {
    KaldiFbankParams p;
    p.num_mels = mels;
    p.sample_rate = 16000;
    p.frame_length = len;
    p.frame_shift = shift;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.out_dim = lfr_m * mels;
    return p;
}

// HTK mel scale with the natural logarithm; mel_of(700) is 1127 x ln 2, about 781.
double mel_of(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Per-frame log filter-bank energies, T x num_mels.
std::vector<std::vector<double>> ref_fbank(const KaldiFbankParams &p, const std::vector<float> &x) {
    const size_t len = static_cast<size_t>(p.frame_length);
    // Smallest power of two that holds a frame: 400 gives 512, 100 gives 128 and 256 stays 256.
    size_t fft = 1;
    while (fft < len)
        fft *= 2;
    std::vector<std::vector<double>> feats;
    // Needed before the next line, where the unsigned subtraction would wrap around for a clip
    // shorter than one frame.
    if (x.size() < len) return feats;
    // Only whole frames count, with no padding at the end: 4000 samples give 3600 / 160 + 1 = 23.
    const size_t frames = (x.size() - len) / p.frame_shift + 1;
    const double lo = mel_of(20.0), hi = mel_of(p.sample_rate / 2.0);
    // The triangles overlap by half, so num_mels of them need num_mels + 2 edge points and
    // therefore num_mels + 1 steps.
    const double step = (hi - lo) / (p.num_mels + 1);
    for (size_t t = 0; t < frames; ++t) {
        std::vector<double> y(len);
        double mean = 0.0;
        for (size_t j = 0; j < len; ++j) {
            y[j] = x[t * p.frame_shift + j] * (p.upscale_samples ? 32768.0 : 1.0);
            mean += y[j] / len;
        }
        // The mean has to go before pre-emphasis, and it is taken per frame, not over the clip.
        for (double &v : y)
            v -= mean;
        std::vector<double> z(len);
        // The first sample has no predecessor within the frame and uses itself.
        z[0] = y[0] * (1.0 - 0.97);
        // Reads from y and writes to z, because each step needs the previous sample before
        // pre-emphasis.
        for (size_t j = 1; j < len; ++j)
            z[j] = y[j] - 0.97 * y[j - 1];
        // Hamming window. A one-sample frame would divide zero by zero, so its weight is set to 1.
        for (size_t j = 0; j < len; ++j)
            z[j] *= len == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2.0 * M_PI * j / (len - 1.0));
        std::vector<std::complex<double>> e(fft); // e^(-2 pi i m / fft)
        for (size_t m = 0; m < fft; ++m)
            e[m] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(m) / fft);
        // Real input needs only the bins up to half the FFT size, both ends included: 257 for 512.
        std::vector<double> power(fft / 2 + 1);
        for (size_t k = 0; k < power.size(); ++k) {
            std::complex<double> acc = 0.0;
            // Stops at len because the rest of the FFT input is zero padding and adds nothing.
            for (size_t j = 0; j < len; ++j)
                acc += z[j] * e[(j * k) % fft];
            // std::norm is the squared magnitude, so this is power without a further square.
            power[k] = std::norm(acc);
        }
        std::vector<double> row(static_cast<size_t>(p.num_mels));
        for (int b = 0; b < p.num_mels; ++b) {
            // Kaldi's triangles are linear in mel.
            const double left = lo + b * step, centre = lo + (b + 1) * step, right = lo + (b + 2) * step;
            double e = 0.0;
            for (size_t k = 0; k < power.size(); ++k) {
                const double f = mel_of(static_cast<double>(p.sample_rate) * k / fft);
                double w = 0.0;
                // A bin exactly on the centre belongs to the rising side with weight 1 and is
                // excluded from the falling side, so it is set once.
                if (f > left && f <= centre) w = (f - left) / (centre - left);
                if (f > centre && f < right) w = (right - f) / (right - centre);
                e += w * power[k];
            }
            // The floor keeps the logarithm finite for an empty or silent band; its value is about
            // -15.94.
            row[static_cast<size_t>(b)] = std::log(std::max(e, static_cast<double>(1.1920929e-7f)));
        }
        feats.push_back(row);
    }
    return feats;
}

// Stacked rows: each holds frames r*lfr_n - (lfr_m-1)/2 + j, clamped to the clip.
std::vector<double> ref_stack(const KaldiFbankParams &p, const std::vector<std::vector<double>> &f) {
    const int frames = static_cast<int>(f.size());
    // Rounds up, so a last partial step still gets a row: 98 frames at a step of 6 give 17. No
    // frames give no rows, and the clamp below is never reached with an upper bound of -1.
    const int rows = (frames + p.lfr_n - 1) / p.lfr_n;
    std::vector<double> out;
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < p.lfr_m; ++j) {
            // Seven frames centred on r * lfr_n. For row 0 the sources run from -3 to 3 and become
            // 0, 0, 0, 0, 1, 2, 3.
            const int src = std::clamp(r * p.lfr_n - (p.lfr_m - 1) / 2 + j, 0, frames - 1);
            out.insert(out.end(), f[static_cast<size_t>(src)].begin(), f[static_cast<size_t>(src)].end());
        }
        // Fills with zeros when out_dim is wider than the stacked frames; with equal widths it
        // changes nothing.
        out.resize(static_cast<size_t>((r + 1) * p.out_dim), 0.0);
    }
    // The vectors are indexed by position within a stacked row, so the same band has separate
    // values in each slot.
    if (p.apply_cmvn)
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = (out[i] + p.cmvn_shift[i % p.out_dim]) * p.cmvn_scale[i % p.out_dim];
    return out;
}

TEST(KaldiFbank, MatchesReference) {
    // The frame lengths cover an FFT that fits exactly (256) and ones that need zero padding (400
    // to 512, 100 to 128).
    struct Case {
        const char *label;
        int mels, len, shift, lfr_m, lfr_n;
        bool upscale, cmvn;
        size_t samples;
    };
    const Case cases[] = {
        {"plain", 40, 400, 160, 1, 1, false, false, 4000},    {"upscaled", 80, 400, 160, 1, 1, true, false, 4000},
        {"stacked", 80, 400, 160, 7, 6, true, false, 8000},   {"cmvn", 80, 400, 160, 7, 6, true, true, 8000},
        {"pow2_frame", 23, 256, 128, 3, 2, true, true, 3000}, {"short_frame", 10, 100, 37, 5, 3, false, false, 1500},
    };
    for (const Case &c : cases) {
        KaldiFbankParams p = params(c.mels, c.len, c.shift, c.lfr_m, c.lfr_n);
        p.upscale_samples = c.upscale;
        p.apply_cmvn = c.cmvn;
        if (c.cmvn) {
            // Each dimension gets its own shift and scale, so an index that is off by one would
            // change the result.
            for (int d = 0; d < p.out_dim; ++d) {
                p.cmvn_shift.push_back(-0.5f - 0.01f * d);
                p.cmvn_scale.push_back(0.5f + 0.003f * d);
            }
        }
        const std::vector<float> x = test_audio(c.samples);
        const auto want = ref_stack(p, ref_fbank(p, x));
        KaldiFbankFrontend fe(p);
        std::vector<float> out = {9.0f};
        const int rows = fe.compute(x.data(), x.size(), out);
        // Fatal on purpose: the loop below indexes out by the size of want.
        ASSERT_EQ(static_cast<size_t>(rows) * p.out_dim, want.size()) << c.label;
        ASSERT_EQ(out.size(), want.size()) << c.label;
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(out[i] - want[i]));
        EXPECT_LT(worst, 5e-4) << c.label; // single-precision band sums; narrow low bands round most
    }
}

// The frames are shared out among threads in blocks: every count gives the same values as one, and a
// block boundary that falls inside an output row's stack does not shift it.
TEST(KaldiFbank, ThreadCountsGiveTheSameValues) {
    KaldiFbankParams p = params(80, 400, 160, 7, 6);
    const std::vector<float> x = test_audio(16000 * 12 + 123); // 1198 frames: up to 4 blocks of 300
    const KaldiFbankFrontend fe(p);
    std::vector<float> one;
    const int rows = fe.compute(x.data(), x.size(), one, 1);
    ASSERT_GT(rows, 0);
    const auto want = ref_stack(p, ref_fbank(p, x));
    ASSERT_EQ(one.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i)
        worst = std::max(worst, std::abs(one[i] - want[i]));
    EXPECT_LT(worst, 5e-4);
    // The list includes counts that do not divide the frames evenly, one far above the number of
    // blocks, and 0.
    for (int threads : {2, 3, 4, 16, 0}) {
        std::vector<float> out = {1.0f};
        EXPECT_EQ(fe.compute(x.data(), x.size(), out, threads), rows) << threads;
        // Exact equality, with no tolerance: the split must not change how a single frame is
        // computed.
        EXPECT_EQ(out, one) << threads;
    }
}

TEST(KaldiFbank, ShortInputsGiveNothing) {
    KaldiFbankFrontend fe(params(40, 400, 160, 7, 6));
    const std::vector<float> x = test_audio(400);
    std::vector<float> out = {1.0f, 2.0f};
    // One sample short of a frame.
    EXPECT_EQ(fe.compute(x.data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
    // Refilled, so that the null-input call has something to clear.
    out = {1.0f};
    EXPECT_EQ(fe.compute(nullptr, 400, out), 0);
    EXPECT_TRUE(out.empty());
    // Exactly one frame: one row whose seven slots all hold that frame.
    ASSERT_EQ(fe.compute(x.data(), 400, out), 1);
    ASSERT_EQ(out.size(), 280u);
    for (size_t j = 1; j < 7; ++j)
        for (size_t b = 0; b < 40; ++b)
            EXPECT_EQ(out[j * 40 + b], out[b]);
}

TEST(KaldiFbank, StackingRepeatsTheEdgeFrames) {
    const std::vector<float> x = test_audio(16000);
    KaldiFbankFrontend single(params(8, 400, 160, 1, 1));
    std::vector<float> frames;
    // (16000 - 400) / 160 + 1 = 98 whole frames, which stacking by 6 turns into 17 rows.
    ASSERT_EQ(single.compute(x.data(), x.size(), frames), 98);
    KaldiFbankFrontend stacked(params(8, 400, 160, 7, 6));
    std::vector<float> out;
    ASSERT_EQ(stacked.compute(x.data(), x.size(), out), 17);
    // A row is 7 x 8 = 56 values wide, and slot j starts 8 * j values into it.
    auto slot = [&](int row, int j) {
        return std::vector<float>(out.begin() + row * 56 + j * 8, out.begin() + row * 56 + j * 8 + 8);
    };
    auto frame = [&](int t) { return std::vector<float>(frames.begin() + t * 8, frames.begin() + t * 8 + 8); };
    const int row0[] = {0, 0, 0, 0, 1, 2, 3};
    // Row 16 is centred on frame 96 and wants frames 93 to 99; the last two are clamped to 97.
    const int row16[] = {93, 94, 95, 96, 97, 97, 97};
    for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(slot(0, j), frame(row0[j])) << j;
        EXPECT_EQ(slot(16, j), frame(row16[j])) << j;
    }
}

// Removing the mean turns a constant signal into zeros whatever its level, so the bands hold
// nothing and the output is the logarithm of the floor.
TEST(KaldiFbank, SilenceAndDcHitTheFloor) {
    KaldiFbankFrontend fe(params(20, 400, 160, 1, 1));
    for (float level : {0.0f, 0.25f, -3.0f}) {
        const std::vector<float> x(2000, level);
        std::vector<float> out;
        ASSERT_GT(fe.compute(x.data(), x.size(), out), 0);
        for (float v : out)
            EXPECT_FLOAT_EQ(v, -15.942385f) << level;
    }
}

// Samples times 32768 (2^15) give power times 2^30, which adds 30 x ln 2 = 20.794415 to a
// logarithm.
TEST(KaldiFbank, UpscalingShiftsByTheSquaredScale) {
    KaldiFbankParams p = params(20, 400, 160, 1, 1);
    const std::vector<float> x = test_audio(3000);
    std::vector<float> plain, up;
    KaldiFbankFrontend(p).compute(x.data(), x.size(), plain);
    p.upscale_samples = true;
    KaldiFbankFrontend(p).compute(x.data(), x.size(), up);
    ASSERT_EQ(plain.size(), up.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // Bands at or near the floor are skipped, because the floor does not scale with the
        // samples.
        if (plain[i] > -15.0f) {
            EXPECT_NEAR(up[i] - plain[i], 20.794415f, 2e-4f) << i;
        }
    }
}

TEST(KaldiFbank, CmvnAppliesShiftThenScale) {
    KaldiFbankParams p = params(4, 200, 100, 2, 1);
    const std::vector<float> x = test_audio(1000);
    std::vector<float> raw;
    // Computed before CMVN is switched on, so raw holds the values the formula starts from.
    const int rows = KaldiFbankFrontend(p).compute(x.data(), x.size(), raw);
    p.apply_cmvn = true;
    p.cmvn_shift = {1, 2, 3, 4, 5, 6, 7, 8};
    p.cmvn_scale = {2, 2, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f};
    std::vector<float> out;
    ASSERT_EQ(KaldiFbankFrontend(p).compute(x.data(), x.size(), out), rows);
    // The order shows in the numbers: with shift 1 and scale 2, a raw -3 becomes (-3 + 1) * 2 =
    // -4, while scaling first would give -5.
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_FLOAT_EQ(out[i], (raw[i] + p.cmvn_shift[i % 8]) * p.cmvn_scale[i % 8]);
}

TEST(KaldiFbank, ParametersItCannotRunGiveNothing) {
    // Five copies of a valid set, each spoiled in one way below.
    std::vector<KaldiFbankParams> bad(5, params(8, 400, 160, 3, 2));
    bad[0].frame_shift = 0;
    bad[1].lfr_n = 0;
    bad[2].out_dim = 23; // less than 3 x 8
    bad[3].apply_cmvn = true;
    bad[3].cmvn_shift.assign(24, 0.0f); // scale missing
    bad[4].frame_length = 0;
    const std::vector<float> x = test_audio(4000);
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<float> out = {1.0f};
        // Construction accepts the bad set; compute then returns 0 and clears the output.
        EXPECT_EQ(KaldiFbankFrontend(bad[i]).compute(x.data(), x.size(), out), 0) << i;
        EXPECT_TRUE(out.empty()) << i;
        EXPECT_NE(KaldiFbankFrontend::refusal(bad[i]), nullptr) << i;
    }
    // The unspoiled set is accepted, so the refusals above come from the edits.
    EXPECT_EQ(KaldiFbankFrontend::refusal(params(8, 400, 160, 3, 2)), nullptr);
}

// CMVN asked for without its vectors is named as such, so a model file that sets it is refused at
// load instead of giving no features at every run.
TEST(KaldiFbank, RefusalNamesMissingCmvn) {
    KaldiFbankParams p = params(8, 400, 160, 3, 2);
    p.apply_cmvn = true;
    ASSERT_NE(KaldiFbankFrontend::refusal(p), nullptr);
    EXPECT_NE(std::string(KaldiFbankFrontend::refusal(p)).find("CMVN"), std::string::npos);
    // Both vectors need one entry per output dimension, here 3 x 8 = 24.
    p.cmvn_shift.assign(24, 0.5f);
    p.cmvn_scale.assign(24, 2.0f);
    EXPECT_EQ(KaldiFbankFrontend::refusal(p), nullptr);
}

TEST(KaldiFbank, TablesFromTheFormulas) {
    KaldiFbankFrontend fe(params(23, 400, 160, 1, 1));
    EXPECT_EQ(fe.fft_size(), 512);
    // A one-sample frame already is a power of two, and its window is 1, not the undefined value
    // of the formula.
    EXPECT_EQ(KaldiFbankFrontend(params(4, 1, 1, 1, 1)).fft_size(), 1);
    EXPECT_EQ(KaldiFbankFrontend(params(4, 1, 1, 1, 1)).hamming_window(), std::vector<float>{1.0f});
    const auto &w = fe.hamming_window();
    ASSERT_EQ(w.size(), 400u);
    // The window is symmetric: 0.54 - 0.46 = 0.08 at both the first and the last sample.
    EXPECT_FLOAT_EQ(w[0], 0.08f);
    EXPECT_FLOAT_EQ(w[399], 0.08f);
    // Stored band after band, each with 512 / 2 + 1 = 257 weights.
    ASSERT_EQ(fe.mel_banks().size(), 23u * 257u);
    for (size_t b = 0; b < 23; ++b) {
        float peak = 0.0f;
        for (size_t k = 0; k < 257; ++k)
            peak = std::max(peak, fe.mel_banks()[b * 257 + k]);
        // FFT bins seldom fall exactly on a centre, so a peak may stay below 1, but each triangle
        // must have a bin near its top.
        EXPECT_GT(peak, 0.5f) << b;
        EXPECT_LE(peak, 1.0f) << b;
        EXPECT_EQ(fe.mel_banks()[b * 257 + 0], 0.0f); // 0 Hz lies below 20 Hz
    }
}

} // namespace
