// The host front end: the mixed-radix transform against a direct DFT, and one frame's features
// against a double-precision computation from the definition.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/sava/frontend.h"
#include "harness.h"
#include "host_reference.h"

namespace {

// A model object holding only the transform tables of an n_fft-point front end.
struct Tables {
    // Fills the window and the two twiddle tables and leaves dft_leaf as it was constructed, so
    // fft works from the twiddles unless a test builds the leaf matrix too.
    explicit Tables(int n_fft) {
        velora::sava::build_frontend_tables(n_fft, model.hann_window, model.cos_table, model.neg_sin_table);
    }
    velora::sava::Model model;
};

// n is the length of the transform and N the length the tables were built for, so n has to be N or
// one of the lengths it splits into. x must reach index (n - 1) * stride. The scratch space is two
// values per point.
void expect_dft(const velora::sava::Model &m, int n, int N, const std::vector<double> &x, int stride, double tol) {
    std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n)), scratch(2 * static_cast<size_t>(n));
    velora::sava::fft(x.data(), n, stride, m, N, re.data(), im.data(), scratch.data());
    for (int k = 0; k < n; ++k) {
        long double r = 0.0L, i = 0.0L;
        for (int j = 0; j < n; ++j) {
            // The product is reduced modulo n before it becomes an angle, which keeps the angle
            // below one turn and the cosine accurate. For n = 400 and j = k = 399 the product
            // 159201 leaves 1. The 64-bit cast keeps the product from overflowing.
            const long double a = 2.0L * M_PI * static_cast<long double>((static_cast<int64_t>(j) * k) % n) / n;
            r += x[static_cast<size_t>(j * stride)] * std::cos(a);
            // Subtracted because the forward transform multiplies by exp(-ia); the table of
            // negative sines holds the same sign.
            i -= x[static_cast<size_t>(j * stride)] * std::sin(a);
        }
        ASSERT_NEAR(re[static_cast<size_t>(k)], static_cast<double>(r), tol) << "n " << n << " k " << k;
        ASSERT_NEAR(im[static_cast<size_t>(k)], static_cast<double>(i), tol) << "n " << n << " k " << k;
    }
}

TEST(SavaFft, MatchesADirectDftForEveryLengthOnTheWayDown) {
    const Tables t(400), odd(27);
    const velora::sava::Model &m = t.model;
    const std::vector<float> noise = velora_test::random_values(800, 3);
    const std::vector<double> x(noise.begin(), noise.end());
    // 400 splits four times to 25 points; each length uses every (400 / n)-th table entry.
    for (const int n : {400, 200, 100, 50, 25, 1})
        expect_dft(m, n, 400, x, 1, 1e-11);
    // Every second sample is read, up to index 398, as the first split of a 400-point transform
    // does.
    expect_dft(m, 200, 400, x, 2, 1e-11); // a strided input
    // 27 is odd and cannot be halved, so the whole transform is computed directly.
    expect_dft(odd.model, 27, 27, x, 1, 1e-11);
}

// The odd-length transforms from the precomputed matrix make the same sums as from the twiddle
// tables, bit for bit, at the top length and on the way down.
TEST(SavaFft, DftMatrixLeavesGiveTheSameBitsAsTheTwiddleTables) {
    const std::vector<float> noise = velora_test::random_values(800, 5);
    const std::vector<double> x(noise.begin(), noise.end());
    // Halving while the length is even ends at 25 for 400, at 3 for 96, and at the length itself
    // for 27 and 1. The odd remainder is the size of the leaf.
    for (const int n_fft : {400, 27, 96, 1}) {
        const Tables plain(n_fft);
        Tables fast(n_fft);
        velora::sava::Model &m = fast.model;
        // Has to follow the building of the tables, since the matrix is derived from them. Taking
        // its entries from the same tables is what allows exact equality below.
        velora::sava::build_dft_leaf(n_fft, m.cos_table, m.neg_sin_table, m.dft_leaf);
        ASSERT_GT(m.dft_leaf.n, 0);
        ASSERT_EQ(m.dft_leaf.n % 2, 1);
        const size_t n = static_cast<size_t>(n_fft);
        std::vector<double> re0(n), im0(n), re1(n), im1(n), scratch(4 * n);
        velora::sava::fft(x.data(), n_fft, 1, plain.model, n_fft, re0.data(), im0.data(), scratch.data());
        velora::sava::fft(x.data(), n_fft, 1, m, n_fft, re1.data(), im1.data(), scratch.data());
        for (size_t k = 0; k < n; ++k) {
            ASSERT_EQ(re0[k], re1[k]) << "n_fft " << n_fft << " k " << k;
            ASSERT_EQ(im0[k], im1[k]) << "n_fft " << n_fft << " k " << k;
        }
        // Four halvings of 400 make the stride 16 and the length 25, which is how the full
        // transform reaches its leaves. The last sample read is 24 x 16 = 384.
        if (n_fft == 400) expect_dft(m, 25, 400, x, 16, 1e-11); // a leaf on its own, strided
    }
}

TEST(SavaFrontend, MelBandsSpanEachRowsNonzeroWeights) {
    // Rows: inside zeros kept, all zero, touching both ends, one weight.
    const std::vector<double> fb = {0, 0.5, 0, 0.25, 0, 0, //
                                    0, 0,   0, 0,    0, 0, //
                                    1, 0,   0, 0,    0, 2, //
                                    0, 0,   0, 0,    3, 0};
    const std::vector<velora::sava::MelBand> bands = velora::sava::mel_bands(fb, 4, 6);
    ASSERT_EQ(bands.size(), 4u);
    // A band is a half-open range from the first nonzero weight to one past the last. Row 0 has
    // weights at 1 and 3, giving 1 to 4, and the zero at 2 stays inside.
    const int want[4][2] = {{1, 4}, {0, 0}, {0, 6}, {4, 5}};
    for (size_t m = 0; m < 4; ++m) {
        // For a row without weights it matters that begin equals end; where the empty band lies is
        // left open.
        if (m == 1) {
            EXPECT_EQ(bands[m].begin, bands[m].end); // empty
            continue;
        }
        EXPECT_EQ(bands[m].begin, want[m][0]) << "row " << m;
        EXPECT_EQ(bands[m].end, want[m][1]) << "row " << m;
    }
}

TEST(SavaFft, UnitImpulseGivesAFlatSpectrumAndOnePointCopiesTheSample) {
    const Tables t(400);
    const velora::sava::Model &m = t.model;
    std::vector<double> x(400, 0.0), re(400), im(400), scratch(800);
    // A single 1 at index 0 meets a twiddle of 1 in each sum, so each output is 1 + 0i.
    x[0] = 1.0;
    velora::sava::fft(x.data(), 400, 1, m, 400, re.data(), im.data(), scratch.data());
    for (int k = 0; k < 400; ++k) {
        EXPECT_DOUBLE_EQ(re[static_cast<size_t>(k)], 1.0);
        EXPECT_DOUBLE_EQ(im[static_cast<size_t>(k)], 0.0);
    }
    const double one[] = {-0.25};
    // The imaginary part starts at 7 so that the check for 0 proves it was written.
    double r = 0.0, i = 7.0, s[2];
    velora::sava::fft(one, 1, 1, m, 400, &r, &i, s);
    EXPECT_EQ(r, -0.25);
    EXPECT_EQ(i, 0.0);
}

TEST(SavaFft, TablesArePeriodicHannAndUnitTwiddles) {
    const Tables t(400);
    const velora::sava::Model &m = t.model;
    EXPECT_EQ(m.hann_window[0], 0.0);
    // A periodic window of 400 is 0.5 - 0.5 cos(2 pi i / 400), which peaks exactly at index 200. A
    // symmetric one would peak between 199 and 200.
    EXPECT_DOUBLE_EQ(m.hann_window[200], 1.0);
    EXPECT_NEAR(m.hann_window[100], 0.5, 1e-15);
    EXPECT_NEAR(m.hann_window[1], m.hann_window[399], 1e-15); // periodic: w[i] = w[n - i]
    // Index 100 of 400 is a quarter turn, where the cosine is 0 and the negative sine is -1.
    EXPECT_NEAR(m.cos_table[100], 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(m.neg_sin_table[100], -1.0);
}

TEST(SavaFrontend, FeaturesOfConsecutiveFramesMatchTheDefinition) {
    const velora::sava::Model &model = sava_test::tiny_model();
    sava_test::HostReference ref(sava_test::tiny_fixture());
    const std::vector<float> pcm = sava_test::audio(model, 5);
    velora::sava::FrontendScratch scratch;
    // The context starts as silence and is handed to each call in turn, so one frame's samples can
    // influence the next. The frames must be processed in order, and the reference steps along
    // with them.
    std::vector<float> context(static_cast<size_t>(model.hparams.context_samples), 0.0f);
    std::vector<float> mel(static_cast<size_t>(model.hparams.mel_width));
    for (int f = 0; f < 5; ++f) {
        const float *frame = pcm.data() + f * model.hparams.frame_samples;
        const float energy = velora::sava::frame_features(model, scratch, context, frame, mel.data());
        ref.step(frame);
        const std::vector<double> &want = ref.features();
        for (size_t i = 0; i < mel.size(); ++i)
            ASSERT_NEAR(mel[i], want[i], 1e-6) << "frame " << f << " feature " << i;
        // The last entry of the reference's features is the energy, which frame_features returns
        // separately.
        EXPECT_NEAR(energy, want.back(), 1e-6);
    }
}

TEST(SavaFrontend, SilenceSitsOnTheFloors) {
    const velora::sava::Model &model = sava_test::tiny_model();
    velora::sava::FrontendScratch scratch;
    std::vector<float> context(static_cast<size_t>(model.hparams.context_samples), 0.0f);
    std::vector<float> mel(static_cast<size_t>(model.hparams.mel_width));
    const std::vector<float> zeros(static_cast<size_t>(model.hparams.frame_samples), 0.0f);
    const float energy = velora::sava::frame_features(model, scratch, context, zeros.data(), mel.data());
    // With silent input and silent context the energy rests on its floor, the natural logarithm of
    // 1e-5. The mel values use base 10 and a floor of 1e-10, and come out as (-10 + 4) x 0.25 =
    // -1.5.
    EXPECT_FLOAT_EQ(energy, std::log(1e-5f));
    for (float v : mel)
        EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) * 0.25f); // log10(1e-10)
}

} // namespace
