/*
 * Collects metadata and tensors in one in-memory gguf context and writes them out together; the
 * setters and adders return the fixture, so calls chain. Each tensor lives in a ggml context of
 * its own, kept until the fixture is destroyed, because the gguf context points at the tensor's
 * data instead of copying it and write reads that data. The source floats are kept by name as
 * well, so a test can compare what it loads with what went in.
 */
#include "support/gguf_fixture.h"

#include <functional>
#include <random>
#include <stdexcept>

#include "gguf.h"

namespace velora_test {

std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v) x = dist(rng);
    return v;
}

GgufFixture::GgufFixture() : gguf_(gguf_init_empty()) {}

// The tensor contexts are freed separately, as gguf_free does not release the data its tensors
// point at.
GgufFixture::~GgufFixture() {
    gguf_free(gguf_);
    for (ggml_context *ctx : tensor_ctxs_) ggml_free(ctx);
}

GgufFixture &GgufFixture::set_u8(const std::string &k, uint8_t v) { gguf_set_val_u8(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_i8(const std::string &k, int8_t v) { gguf_set_val_i8(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_u16(const std::string &k, uint16_t v) { gguf_set_val_u16(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_i16(const std::string &k, int16_t v) { gguf_set_val_i16(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_u32(const std::string &k, uint32_t v) { gguf_set_val_u32(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_i32(const std::string &k, int32_t v) { gguf_set_val_i32(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_f32(const std::string &k, float v) { gguf_set_val_f32(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_u64(const std::string &k, uint64_t v) { gguf_set_val_u64(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_i64(const std::string &k, int64_t v) { gguf_set_val_i64(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_f64(const std::string &k, double v) { gguf_set_val_f64(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_bool(const std::string &k, bool v) { gguf_set_val_bool(gguf_, k.c_str(), v); return *this; }
GgufFixture &GgufFixture::set_str(const std::string &k, const std::string &v) {
    gguf_set_val_str(gguf_, k.c_str(), v.c_str());
    return *this;
}

GgufFixture &GgufFixture::set_str_array(const std::string &k, const std::vector<std::string> &v) {
    // These pointers borrow from v and need to last only for the call, since gguf copies the
    // strings.
    std::vector<const char *> ptrs;
    ptrs.reserve(v.size());
    for (const std::string &s : v) ptrs.push_back(s.c_str());
    gguf_set_arr_str(gguf_, k.c_str(), ptrs.data(), ptrs.size());
    return *this;
}

GgufFixture &GgufFixture::set_i32_array(const std::string &k, const std::vector<int32_t> &v) {
    // The elements are copied as raw bytes, so the type tag must match the vector's element type,
    // here and in the array setters below.
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_INT32, v.data(), v.size());
    return *this;
}

GgufFixture &GgufFixture::set_f32_array(const std::string &k, const std::vector<float> &v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_FLOAT32, v.data(), v.size());
    return *this;
}

GgufFixture &GgufFixture::set_u8_array(const std::string &k, const std::vector<uint8_t> &v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_UINT8, v.data(), v.size());
    return *this;
}

GgufFixture &GgufFixture::set_u32_array(const std::string &k, const std::vector<uint32_t> &v) {
    gguf_set_arr_data(gguf_, k.c_str(), GGUF_TYPE_UINT32, v.data(), v.size());
    return *this;
}

GgufFixture &GgufFixture::add_random_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &ne,
                                            uint32_t seed, float scale) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    // The hash is cut to 32 bits. Its value depends on the standard library, so the drawn numbers
    // repeat within one build but may differ between toolchains.
    const uint32_t mixed = seed ^ static_cast<uint32_t>(std::hash<std::string>{}(name));
    return add_tensor(name, type, ne, random_values(static_cast<size_t>(n), mixed, scale));
}

GgufFixture &GgufFixture::add_tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &ne,
                                     const std::vector<float> &values) {
    // Checked first, because ne[0] is read and used as a divisor below.
    if (ne.empty() || ne.size() > 4) throw std::invalid_argument("tensor rank must be 1..4");
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    if (static_cast<int64_t>(values.size()) != n) throw std::invalid_argument("value count does not match shape");

    // Room for one tensor: its header, n / ne[0] rows in the target type and 256 spare bytes. An
    // F32 tensor of shape {4, 3} has 3 rows of 16 bytes, 48 in all. The final false makes ggml
    // allocate the data inside this context.
    ggml_init_params params = {ggml_tensor_overhead() + ggml_row_size(type, ne[0]) * (n / ne[0]) + 256, nullptr, false};
    ggml_context *ctx = ggml_init(params);
    if (ctx == nullptr) throw std::runtime_error("ggml_init failed");
    // Recorded before anything else is done with it, so the destructor frees it whatever follows.
    tensor_ctxs_.push_back(ctx);
    ggml_tensor *t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    switch (type) {
    case GGML_TYPE_F32: std::copy(values.begin(), values.end(), static_cast<float *>(t->data)); break;
    case GGML_TYPE_F16: ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t *>(t->data), n); break;
    // Every other type goes through ggml's quantizer as n / ne[0] rows of ne[0] values, without an
    // importance matrix. Q8_0 packs 32 values to a block, so its ne[0] must be a multiple of 32.
    default: ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr); break;
    }
    gguf_add_tensor(gguf_, t);
    values_[name] = values;
    return *this;
}

// Throws std::out_of_range for a name that was never added.
const std::vector<float> &GgufFixture::values(const std::string &name) const { return values_.at(name); }

// The false asks for the tensor data too, not the metadata alone.
bool GgufFixture::write(const std::string &path) const { return gguf_write_to_file(gguf_, path.c_str(), false); }

} // namespace velora_test
