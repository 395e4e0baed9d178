// Reading and writing a backend tensor's values whole, for the family graph tests.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora_test {

// The F32 tensor's values.
std::vector<float> get_f32(const ggml_tensor *t);

// Sets the tensor from the start with v (F32, I32 and I64 as they are, F16 converted from F32).
void set_f32(ggml_tensor *t, const std::vector<float> &v);
void set_i32(ggml_tensor *t, const std::vector<int32_t> &v);
void set_i64(ggml_tensor *t, const std::vector<int64_t> &v);
void set_f16(ggml_tensor *t, const std::vector<float> &v);

} // namespace velora_test
