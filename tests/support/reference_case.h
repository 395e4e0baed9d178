// The committed files of a reference check: a model written by the reference converter and the
// golden outputs of the reference implementation, both GGUF files under tests/reference/<family>/.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace velora_test {

// The path of a committed reference file: tests/reference/<family>/<name>.
std::string reference_file(const std::string &family, const std::string &name);

// Golden outputs: named F32 and I32 tensors and string / u32 values, read whole into memory.
class GoldenFile {
  public:
    explicit GoldenFile(const std::string &path);
    ~GoldenFile();
    GoldenFile(const GoldenFile &) = delete;
    GoldenFile &operator=(const GoldenFile &) = delete;

    bool ok() const { return gguf_ != nullptr; }
    bool has(const std::string &name) const;
    // Values in GGUF order (innermost dimension first); empty for a missing tensor or another type.
    std::vector<float> f32(const std::string &name) const;
    std::vector<int32_t> i32(const std::string &name) const;
    // Dimensions, innermost first; empty for a missing tensor.
    std::vector<int64_t> shape(const std::string &name) const;
    std::string str(const std::string &key) const;
    uint32_t u32(const std::string &key) const;
    std::vector<std::string> strs(const std::string &key) const;

  private:
    gguf_context *gguf_ = nullptr;
    ggml_context *data_ = nullptr;
};

// Copies a model file with every tensor of one of the `from` types stored as `to` instead (the
// metadata and every other tensor unchanged). Widening (Q8_0 or F16 to F32) keeps the values
// exactly; narrowing rounds them as the storage type does. False on any failure.
bool retype_model(const std::string &in, const std::string &out, const std::vector<ggml_type> &from, ggml_type to);

// The same for the tensors `chosen` picks, whatever their type (a narrowing to a block type needs rows
// of whole blocks).
bool retype_model(const std::string &in, const std::string &out, const std::function<bool(const ggml_tensor *)> &chosen,
                  ggml_type to);

// Picks the 2-D tensors whose name starts with `prefix` and whose rows split into Q8_0 blocks.
std::function<bool(const ggml_tensor *)> q8_0_matrices(const std::string &prefix);

// The numbers after the first word of the first line of a text file whose first word is `label`;
// empty when there is none.
template <typename T> std::vector<T> labelled_values(const std::string &path, const std::string &label) {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key != label) continue;
        std::vector<T> out;
        for (T v; in >> v;)
            out.push_back(v);
        return out;
    }
    return {};
}

// A frame-major matrix of `bins` values a frame turned bin-major (value (b, t) at b * frames + t);
// `frames` receives the frame count.
std::vector<float> bin_major(const std::vector<float> &rows, int32_t bins, int32_t &frames);

// A bin-major matrix (value (b, t) at b * frames + t) turned frame-major, `bins` values a frame.
std::vector<float> frame_major(const std::vector<float> &values, int32_t bins, int32_t frames);

// Largest |a - b| in double precision; infinity when the sizes differ.
double max_abs_diff(const std::vector<float> &a, const std::vector<float> &b);

// Largest |a - b| over the largest |b| (over 1 when every b is 0); infinity when the sizes differ or
// there are no values.
double max_error_to_peak(const std::vector<float> &a, const std::vector<float> &b);

// Largest |a - b| / (1 + |b|); infinity when the sizes differ or a value is not finite.
double max_scaled_error(const std::vector<float> &a, const std::vector<float> &b);

} // namespace velora_test
