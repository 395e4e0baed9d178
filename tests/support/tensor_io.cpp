/*
 * Copies whole tensors between a ggml backend and vectors; the setters share set_values, and
 * set_f16 converts to half precision first.
 */
#include "support/tensor_io.h"

#include "ggml-backend.h"
#include "graph_exec.h"

namespace velora_test {
namespace {

// The byte count comes from v, so T must match the tensor's element type and v must not be longer
// than the tensor.
template <class T> void set_values(ggml_tensor *t, const std::vector<T> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

} // namespace

std::vector<float> get_f32(const ggml_tensor *t) {
    std::vector<float> v;
    velora::graph_exec::read_f32(t, 0, ggml_nelements(t), v);
    return v;
}

void set_f32(ggml_tensor *t, const std::vector<float> &v) { set_values(t, v); }
void set_i32(ggml_tensor *t, const std::vector<int32_t> &v) { set_values(t, v); }
void set_i64(ggml_tensor *t, const std::vector<int64_t> &v) { set_values(t, v); }

void set_f16(ggml_tensor *t, const std::vector<float> &v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    set_values(t, h);
}

} // namespace velora_test
