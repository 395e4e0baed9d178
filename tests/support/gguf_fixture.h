// Writes small GGUF files for tests through ggml's own GGUF functions: metadata of every type,
// string arrays and F32/F16/Q8_0 tensors filled with seeded random values (or given values).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace velora_test {

class GgufFixture {
  public:
    GgufFixture();
    ~GgufFixture();
    GgufFixture(const GgufFixture &) = delete;
    GgufFixture &operator=(const GgufFixture &) = delete;

    GgufFixture &set_u8(const std::string &key, uint8_t v);
    GgufFixture &set_i8(const std::string &key, int8_t v);
    GgufFixture &set_u16(const std::string &key, uint16_t v);
    GgufFixture &set_i16(const std::string &key, int16_t v);
    GgufFixture &set_u32(const std::string &key, uint32_t v);
    GgufFixture &set_i32(const std::string &key, int32_t v);
    GgufFixture &set_f32(const std::string &key, float v);
    GgufFixture &set_u64(const std::string &key, uint64_t v);
    GgufFixture &set_i64(const std::string &key, int64_t v);
    GgufFixture &set_f64(const std::string &key, double v);
    GgufFixture &set_bool(const std::string &key, bool v);
    GgufFixture &set_str(const std::string &key, const std::string &v);
    GgufFixture &set_str_array(const std::string &key, const std::vector<std::string> &v);
    GgufFixture &set_i32_array(const std::string &key, const std::vector<int32_t> &v);
    GgufFixture &set_f32_array(const std::string &key, const std::vector<float> &v);
    GgufFixture &set_u8_array(const std::string &key, const std::vector<uint8_t> &v);
    GgufFixture &set_u32_array(const std::string &key, const std::vector<uint32_t> &v);

    // A tensor of sizes ne (ggml order, ne[0] first) filled with uniform values in [-scale, scale]
    // drawn from a generator seeded by `seed` (and the tensor name, so tensors differ).
    GgufFixture &add_random_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &ne,
                                   uint32_t seed = 1, float scale = 0.1f);
    // A tensor with the given float values (converted to the type; Q8_0 is quantized).
    GgufFixture &add_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &ne,
                            const std::vector<float> &values);

    // The float values a tensor was given (before conversion).
    const std::vector<float> &values(const std::string &name) const;

    // Writes the file; false on failure.
    bool write(const std::string &path) const;

  private:
    gguf_context *gguf_;
    std::vector<ggml_context *> tensor_ctxs_;
    std::map<std::string, std::vector<float>> values_;
};

// Deterministic uniform values in [-scale, scale].
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f);

} // namespace velora_test
