#include "common/nn/thread_scratch.h"

#include <algorithm>
#include <memory>

namespace velora {
namespace ops {

namespace {

constexpr size_t k_operation_floats = size_t{3} << 16, k_least_floats = size_t{1} << 15;

} // namespace

size_t thread_scratch_share(int nth) {
    return std::max(k_least_floats, k_operation_floats / static_cast<size_t>(std::max(nth, 1)));
}

float *thread_scratch(int nth) {
    thread_local std::unique_ptr<float[]> buffer;
    thread_local size_t size = 0;
    const size_t floats = thread_scratch_share(nth);
    if (size < floats) {
        buffer.reset();                  // the old buffer goes before the new one comes
        buffer.reset(new float[floats]); // left uninitialised: untouched pages stay unused
        size = floats;
    }
    return buffer.get();
}

} // namespace ops
} // namespace velora
