// The platform layer: the double-precision real FFT and the single-precision matrix product.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "platform/blas.h"
#include "platform/real_fft.h"

namespace {

// The reference for the FFT tests: the plain double sum, slow but simple. Real input gives a
// spectrum whose upper half mirrors the lower, so n / 2 + 1 bins are enough, 5 for n = 8.
std::vector<std::complex<double>> direct_dft(const std::vector<double> &x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (size_t k = 0; k < out.size(); ++k) {
        std::complex<double> acc = 0.0;
        for (size_t j = 0; j < n; ++j) {
            // Reducing j * k modulo n keeps the angle within one turn and so keeps its precision.
            // For n = 512, j = 511, k = 256 the product 130816 leaves 256, an angle of exactly
            // half a turn.
            const double angle = -2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
            acc += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = acc;
    }
    return out;
}

TEST(RealFft, UnscaledDftForPowerOfTwoLengths) {
    // A fixed seed, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int n : {2, 4, 8, 64, 512}) {
        velora::platform::RealFft fft(n);
        ASSERT_EQ(fft.size(), n);
        std::vector<double> x(static_cast<size_t>(n));
        for (double &v : x)
            v = dist(rng);
        // The object owns its input buffer, which must be filled before forward() is called.
        std::copy(x.begin(), x.end(), fft.input());
        std::vector<double> re(static_cast<size_t>(n / 2 + 1)), im(re.size());
        fft.forward(re.data(), im.data());
        const auto ref = direct_dft(x);
        for (size_t k = 0; k < ref.size(); ++k) {
            // The transform is unscaled, so bins grow with the length and the tolerance grows with
            // them: 5.12e-8 for n = 512.
            EXPECT_NEAR(re[k], ref[k].real(), 1e-10 * n) << n << " bin " << k;
            EXPECT_NEAR(im[k], ref[k].imag(), 1e-10 * n) << n << " bin " << k;
        }
    }
}

TEST(RealFft, SeparateObjectsOfOneLengthRunConcurrently) {
    const int n = 256;
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = std::sin(0.37 * i) + 0.25 * std::cos(1.3 * i);
    const auto ref = direct_dft(x);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized, so no lock is needed.
    std::vector<double> worst(6, 0.0);
    for (size_t t = 0; t < worst.size(); ++t) {
        // The index is captured by value because the loop changes it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                // Built anew in each pass, so creation and destruction overlap between threads as
                // well as the transforms.
                velora::platform::RealFft fft(n);
                std::copy(x.begin(), x.end(), fft.input());
                std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
                fft.forward(re.data(), im.data());
                for (size_t k = 0; k < ref.size(); ++k)
                    worst[t] = std::max(worst[t], std::abs(std::complex<double>(re[k], im[k]) - ref[k]));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    for (double w : worst)
        EXPECT_LT(w, 1e-9);
}

TEST(Blas, ProductWithTransposedSecondOperand) {
    // C (2 x 3) = A (2 x 4) * B (3 x 4)^T, with padded leading dimensions.
    const int lda = 5, ldb = 6, ldc = 4;
    // The fillers stand in the padding columns. A wrong stride would pull 99 into a sum, and
    // adding to C instead of overwriting it would leave every result 7 too low.
    std::vector<float> a(2 * lda, 99.0f), b(3 * ldb, 99.0f), c(2 * ldc, -7.0f);
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4; ++k)
            a[static_cast<size_t>(i * lda + k)] = static_cast<float>(i + 1) * (k + 1);
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k)
            b[static_cast<size_t>(j * ldb + k)] = static_cast<float>(k - j);
    velora::platform::sgemm_a_bt(2, 3, 4, a.data(), lda, b.data(), ldb, c.data(), ldc);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            // For i = 0 and j = 0 the sum is 1*0 + 2*1 + 3*2 + 4*3 = 20. The second row is twice
            // the first.
            float expected = 0.0f;
            for (int k = 0; k < 4; ++k)
                expected += static_cast<float>(i + 1) * (k + 1) * static_cast<float>(k - j);
            EXPECT_FLOAT_EQ(c[static_cast<size_t>(i * ldc + j)], expected) << i << "," << j;
        }
        EXPECT_EQ(c[static_cast<size_t>(i * ldc + 3)], -7.0f); // beyond n: untouched
    }
}

} // namespace
