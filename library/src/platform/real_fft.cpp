/*
 * Wraps FFTW so that costly, lock-bound planning is shared while each transform object has its own
 * buffers. The constructor fetches a plan from the process-wide cache; the caller fills input()
 * and forward() runs the plan on that object's arrays.
 */
#include "platform/real_fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <new>

namespace velora {
namespace platform {

namespace {

// FFTW planning is not thread-safe; plans are made under this lock and kept for the process.
// Executing a plan on other (equally aligned) arrays is thread-safe.
class PlanCache {
  public:
    ~PlanCache() {
        for (auto &entry : plans_)
            fftw_destroy_plan(entry.second);
    }

    fftw_plan get(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plans_.find(n);
        if (it != plans_.end()) return it->second;
        double *in = fftw_alloc_real(static_cast<size_t>(n));
        fftw_complex *out = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
        fftw_plan plan = nullptr;
        // FFTW_ESTIMATE plans without timing trial transforms. The arrays serve planning only and
        // are freed below; later runs pass their own, which come from the same FFTW allocators and
        // so have matching alignment.
        if (in != nullptr && out != nullptr) plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
        fftw_free(in);
        fftw_free(out);
        // A failed plan is not stored, so a later request tries again.
        if (plan != nullptr) plans_.emplace(n, plan);
        return plan;
    }

  private:
    std::mutex mutex_;
    std::map<int, fftw_plan> plans_;
};

PlanCache &plan_cache() {
    static PlanCache cache;
    return cache;
}

} // namespace

// Owns the two buffers; the plan belongs to the cache and is not destroyed here.
struct RealFft::Impl {
    fftw_plan plan = nullptr;
    double *in = nullptr;
    fftw_complex *out = nullptr;
    ~Impl() {
        fftw_free(in);
        fftw_free(out);
    }
};

RealFft::RealFft(int n) : n_(n), impl_(new Impl) {
    impl_->plan = plan_cache().get(n);
    impl_->in = fftw_alloc_real(static_cast<size_t>(n));
    impl_->out = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
    // Throwing is leak-free: impl_ is already constructed, so its destructor frees whichever
    // buffer was obtained.
    if (impl_->plan == nullptr || impl_->in == nullptr || impl_->out == nullptr) throw std::bad_alloc();
}

RealFft::~RealFft() = default;

double *RealFft::input() { return impl_->in; }

void RealFft::forward(double *re, double *im) {
    fftw_execute_dft_r2c(impl_->plan, impl_->in, impl_->out);
    // Real input needs only the non-redundant half: n = 8 gives 5 bins, 0 to 4.
    const int bins = n_ / 2 + 1;
    for (int k = 0; k < bins; ++k) {
        re[k] = impl_->out[k][0];
        im[k] = impl_->out[k][1];
    }
}

} // namespace platform
} // namespace velora
