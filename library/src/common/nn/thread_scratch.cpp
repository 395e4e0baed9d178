/*
 * Keeps one vector per thread that grows on demand and never shrinks; growing can move the data.
 */
#include "common/nn/thread_scratch.h"

#include <vector>

namespace velora {
namespace ops {

float *thread_scratch(size_t floats) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < floats) buffer.resize(floats);
    return buffer.data();
}

} // namespace ops
} // namespace velora
