// Double-precision forward real FFT of power-of-two lengths (the platform's FFT library).
#pragma once

#include <memory>

namespace velora {
namespace platform {

// One transform length, usable by one thread at a time; create one per worker. The plan behind it
// is shared between objects of the same length and made only once per process.
class RealFft {
  public:
    // n: a power of two, at least 2. Throws std::bad_alloc when the platform cannot set it up.
    explicit RealFft(int n);
    ~RealFft();
    RealFft(const RealFft &) = delete;
    RealFft &operator=(const RealFft &) = delete;

    int size() const { return n_; }

    // Input buffer of size() values, filled by the caller before forward().
    double *input();

    // X(k) = sum_j x(j) e^(-2 pi i jk/n), unscaled, for k = 0 .. n/2, written to re[k] and im[k].
    void forward(double *re, double *im);

  private:
    struct Impl;
    int n_;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform
} // namespace velora
