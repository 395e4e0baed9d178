// The library's own FFTs against a direct DFT in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "common/audio/fft.h"

namespace {

// Sums x[j] * e^(-2 pi i j k / n) over all samples for one bin, unnormalised. This is the sign and
// scale the tested transforms have to share.
std::complex<double> dft_bin(const std::vector<double> &x, size_t k) {
    const size_t n = x.size();
    std::complex<double> acc = 0.0;
    for (size_t j = 0; j < n; ++j) {
        // The exponential repeats every n steps, so reducing j * k first keeps the angle within
        // one turn and its rounding error small: for n = 512 and j = k = 511, 261121 becomes 1.
        const double angle = -2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
        acc += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    return acc;
}

// One full turn of cosine and sine in len steps, computed in double and then rounded. The sine is
// stored with a positive sign although the forward transform turns the other way.
struct Tables {
    explicit Tables(int len) : cos_t(static_cast<size_t>(len)), sin_t(static_cast<size_t>(len)) {
        for (int i = 0; i < len; ++i) {
            cos_t[static_cast<size_t>(i)] = static_cast<float>(std::cos(2.0 * M_PI * i / len));
            sin_t[static_cast<size_t>(i)] = static_cast<float>(std::sin(2.0 * M_PI * i / len));
        }
    }
    std::vector<float> cos_t, sin_t;
};

TEST(MixedRadixFft, MatchesDirectDftForEveryKindOfLength) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // 1, odd primes and composites, 2^a * q, and a table longer than the transform; 77 and 98 take
    // primes without a butterfly of their own (7, 11) in later stages.
    struct Case {
        // The table length is a multiple of n throughout, so each angle of the transform is in the
        // table: for {100, 400} it is every fourth entry.
        int n, table_len;
    };
    const Case cases[] = {{1, 1},     {2, 2},     {3, 3},     {6, 6},   {15, 15}, {25, 25}, {48, 48},  {200, 200},
                          {400, 400}, {401, 401}, {100, 400}, {12, 48}, {77, 77}, {98, 98}, {90, 180}, {512, 512}};
    for (const Case &c : cases) {
        std::vector<float> x(static_cast<size_t>(c.n));
        std::vector<double> xd(x.size());
        double energy = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = dist(rng);
            xd[i] = x[i];
            energy += xd[i] * xd[i];
        }
        Tables t(c.table_len);
        // Guard values past the documented sizes catch overruns of the output and scratch.
        std::vector<float> out(velora::mixed_radix_fft_output_size(c.n) + 1, 1234.0f);
        std::vector<float> scratch(velora::mixed_radix_fft_scratch_size(c.n) + 1, 1234.0f);
        velora::mixed_radix_fft_f32(x.data(), c.n, t.cos_t.data(), t.sin_t.data(), c.table_len, out.data(),
                                    scratch.data());
        EXPECT_EQ(out.back(), 1234.0f);
        EXPECT_EQ(scratch.back(), 1234.0f);
        // The error allowance grows with the norm of the input and, by the logarithm, with the
        // number of stages. The + 1.0 keeps the logarithm above zero for n = 1, and the last term
        // covers very small inputs.
        const double tol = 2e-6 * std::sqrt(energy) * std::log2(c.n + 1.0) + 1e-7;
        // All n bins are compared, including the upper half that mirrors the lower one for real
        // input.
        for (size_t k = 0; k < static_cast<size_t>(c.n); ++k) {
            const auto ref = dft_bin(xd, k);
            EXPECT_NEAR(out[2 * k], ref.real(), tol) << "n=" << c.n << " k=" << k;
            EXPECT_NEAR(out[2 * k + 1], ref.imag(), tol) << "n=" << c.n << " k=" << k;
        }
    }
}

TEST(MixedRadixFftLanes, EightTransformsMatchTheDirectDft) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int n : {2, 6, 48, 98, 240, 300, 400}) {
        const int lanes = velora::k_fft_lanes;
        // Interleaved: in[j][l] is sample j of transform l. The reference copy swaps the indices
        // so that each transform is contiguous for dft_bin.
        std::vector<velora::FloatLanes> in(static_cast<size_t>(n));
        std::vector<std::vector<double>> xd(static_cast<size_t>(lanes), std::vector<double>(static_cast<size_t>(n)));
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < lanes; ++l) {
                const float v = dist(rng);
                in[static_cast<size_t>(j)][l] = v;
                xd[static_cast<size_t>(l)][static_cast<size_t>(j)] = v;
            }
        Tables t(n);
        std::vector<velora::FloatLanes> out(velora::mixed_radix_fft_lanes_output_size(n));
        std::vector<velora::FloatLanes> scratch(velora::mixed_radix_fft_lanes_scratch_size(n));
        velora::mixed_radix_fft_f32_lanes(in.data(), n, t.cos_t.data(), t.sin_t.data(), n, out.data(), scratch.data());
        // Samples lie within -1 and 1, so sqrt(n) bounds the norm of any lane and serves all of
        // them.
        const double tol = 2e-6 * std::sqrt(static_cast<double>(n)) * std::log2(n + 1.0) + 1e-7;
        // Bins 0 to n / 2 fully describe a real input, the others being their conjugates; for n =
        // 6 that is bins 0 to 3. Each lane has its own random data, so mixed-up lanes would fail.
        for (int l = 0; l < lanes; ++l)
            for (size_t k = 0; k <= static_cast<size_t>(n / 2); ++k) {
                const auto ref = dft_bin(xd[static_cast<size_t>(l)], k);
                EXPECT_NEAR(out[2 * k][l], ref.real(), tol) << "n=" << n << " lane " << l << " k=" << k;
                EXPECT_NEAR(out[2 * k + 1][l], ref.imag(), tol) << "n=" << n << " lane " << l << " k=" << k;
            }
    }
}

TEST(Radix2Fft, MatchesDirectDft) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (size_t n : {1u, 2u, 4u, 16u, 512u}) {
        std::vector<double> x(n);
        std::vector<std::complex<double>> data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = x[i] = dist(rng);
        // Overwrites data with its spectrum, which is why x keeps the samples for the reference.
        velora::radix2_fft_f64(data);
        for (size_t k = 0; k < n; ++k) {
            const auto ref = dft_bin(x, k);
            EXPECT_NEAR(data[k].real(), ref.real(), 1e-11 * n + 1e-14) << n << " " << k;
            EXPECT_NEAR(data[k].imag(), ref.imag(), 1e-11 * n + 1e-14) << n << " " << k;
        }
    }
}

} // namespace
