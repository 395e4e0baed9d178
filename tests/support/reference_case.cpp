/*
 * Reads GGUF files holding expected results, rewrites model files with other tensor types, and
 * measures how far two result vectors lie apart. GoldenFile parses the file once in its
 * constructor; its getters then look up names in the two contexts it owns and return copies,
 * giving an empty or zero value when nothing fits. The retype_model overloads share one
 * implementation driven by a predicate, such as the one q8_0_matrices returns. The layout and
 * error functions at the end work on plain vectors and keep no state.
 */
#include "support/reference_case.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gguf.h"

namespace velora_test {

std::string reference_file(const std::string &family, const std::string &name) {
    return std::string(VELORA_REFERENCE_DIR) + "/" + family + "/" + name;
}

GoldenFile::GoldenFile(const std::string &path) {
    // With no_alloc false, the loader also creates the ggml context in data_ and reads the tensor
    // data into it, so later lookups need no file access. If loading fails, gguf_ is null, which
    // ok() reports.
    gguf_init_params params = {false, &data_};
    gguf_ = gguf_init_from_file(path.c_str(), params);
}

GoldenFile::~GoldenFile() {
    if (gguf_ != nullptr) gguf_free(gguf_);
    if (data_ != nullptr) ggml_free(data_);
}

bool GoldenFile::has(const std::string &name) const {
    return data_ != nullptr && ggml_get_tensor(data_, name.c_str()) != nullptr;
}

namespace {

template <typename T> std::vector<T> tensor_values(ggml_context *ctx, const std::string &name, ggml_type type) {
    const ggml_tensor *t = ctx != nullptr ? ggml_get_tensor(ctx, name.c_str()) : nullptr;
    // The type must match exactly, since the data is reinterpreted as T without conversion: asking
    // for F32 values of an F16 tensor gives an empty vector.
    if (t == nullptr || t->type != type) return {};
    const T *p = static_cast<const T *>(t->data);
    return std::vector<T>(p, p + ggml_nelements(t));
}

} // namespace

std::vector<float> GoldenFile::f32(const std::string &name) const {
    return tensor_values<float>(data_, name, GGML_TYPE_F32);
}

std::vector<int32_t> GoldenFile::i32(const std::string &name) const {
    return tensor_values<int32_t>(data_, name, GGML_TYPE_I32);
}

std::vector<int64_t> GoldenFile::shape(const std::string &name) const {
    const ggml_tensor *t = data_ != nullptr ? ggml_get_tensor(data_, name.c_str()) : nullptr;
    if (t == nullptr) return {};
    // ggml_n_dims drops trailing dimensions of 1, so a tensor stored as {80, 1} comes back as
    // {80}.
    return std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
}

std::string GoldenFile::str(const std::string &key) const {
    const int64_t id = gguf_ != nullptr ? gguf_find_key(gguf_, key.c_str()) : -1;
    // The type is tested before the value is read because the gguf getters assert on a mismatch
    // and would abort the test program.
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_STRING) return {};
    return gguf_get_val_str(gguf_, id);
}

uint32_t GoldenFile::u32(const std::string &key) const {
    const int64_t id = gguf_ != nullptr ? gguf_find_key(gguf_, key.c_str()) : -1;
    // A missing key and a stored 0 both give 0, so a caller who must tell them apart needs another
    // check.
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_UINT32) return 0;
    return gguf_get_val_u32(gguf_, id);
}

std::vector<std::string> GoldenFile::strs(const std::string &key) const {
    const int64_t id = gguf_ != nullptr ? gguf_find_key(gguf_, key.c_str()) : -1;
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf_, id) != GGUF_TYPE_STRING)
        return {};
    std::vector<std::string> out;
    for (size_t i = 0; i < gguf_get_arr_n(gguf_, id); ++i)
        out.emplace_back(gguf_get_arr_str(gguf_, id, i));
    return out;
}

bool retype_model(const std::string &in, const std::string &out, const std::vector<ggml_type> &from, ggml_type to) {
    // Capturing `from` by reference is enough here, as the predicate is used only during this
    // call.
    return retype_model(
        in, out, [&from](const ggml_tensor *t) { return std::find(from.begin(), from.end(), t->type) != from.end(); },
        to);
}

bool retype_model(const std::string &in, const std::string &out, const std::function<bool(const ggml_tensor *)> &chosen,
                  ggml_type to) {
    ggml_context *src_data = nullptr;
    gguf_init_params params = {false, &src_data};
    gguf_context *src = gguf_init_from_file(in.c_str(), params);
    if (src == nullptr) return false;
    const int64_t n = gguf_get_n_tensors(src);
    size_t bytes = 0;
    for (int64_t i = 0; i < n; ++i) {
        const ggml_tensor *t = ggml_get_tensor(src_data, gguf_get_tensor_name(src, i));
        bytes += ggml_nbytes(t) * 4 + ggml_tensor_overhead() + 64; // room for any widening
    }
    ggml_init_params dst_params = {bytes, nullptr, false};
    // This context owns the data of the new tensors. The gguf writer refers to that data, so the
    // context must live until the file is written.
    ggml_context *dst_data = ggml_init(dst_params);
    gguf_context *dst = gguf_init_empty();
    gguf_set_kv(dst, src);
    bool ok = dst_data != nullptr;
    std::vector<float> wide;
    for (int64_t i = 0; ok && i < n; ++i) {
        const ggml_tensor *t = ggml_get_tensor(src_data, gguf_get_tensor_name(src, i));
        const bool change = chosen(t);
        // Passing all GGML_MAX_DIMS extents keeps the shape whole, trailing ones included.
        ggml_tensor *copy = ggml_new_tensor(dst_data, change ? to : t->type, GGML_MAX_DIMS, t->ne);
        ggml_set_name(copy, t->name);
        if (!change) {
            std::memcpy(copy->data, t->data, ggml_nbytes(t));
        } else {
            const int64_t count = ggml_nelements(t);
            wide.resize(static_cast<size_t>(count));
            // Each conversion goes through F32 in `wide`. F32 sources are copied directly because
            // ggml's type table has no to_float function for F32 itself.
            if (t->type == GGML_TYPE_F32)
                std::memcpy(wide.data(), t->data, ggml_nbytes(t));
            else
                ggml_get_type_traits(t->type)->to_float(t->data, wide.data(), count);
            if (to == GGML_TYPE_F32)
                std::memcpy(copy->data, wide.data(), ggml_nbytes(copy));
            else if (to == GGML_TYPE_F16)
                ggml_fp32_to_fp16_row(wide.data(), static_cast<ggml_fp16_t *>(copy->data), count);
            else
                ggml_quantize_chunk(to, wide.data(), copy->data, 0, count / t->ne[0], t->ne[0], nullptr);
        }
        gguf_add_tensor(dst, copy);
    }
    ok = ok && gguf_write_to_file(dst, out.c_str(), false);
    gguf_free(dst);
    if (dst_data != nullptr) ggml_free(dst_data);
    gguf_free(src);
    ggml_free(src_data);
    return ok;
}

std::function<bool(const ggml_tensor *)> q8_0_matrices(const std::string &prefix) {
    // The prefix is captured by value so the predicate can outlive the caller's string.
    return [prefix](const ggml_tensor *t) {
        const bool wide = t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16;
        // Q8_0 blocks hold 32 values, so rows of 64 qualify and rows of 80 do not (80 % 32 = 16).
        // Tensors already quantized are never picked.
        return wide && ggml_n_dims(t) == 2 && t->ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0 &&
               std::string(t->name).rfind(prefix, 0) == 0;
    };
}

double max_abs_diff(const std::vector<float> &a, const std::vector<float> &b) {
    // Starting from infinity on a size mismatch lets the loop run over the common part without
    // lowering the result. Two empty vectors give 0.
    double worst = a.size() == b.size() ? 0.0 : std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    return worst;
}

double max_scaled_error(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size() || a.empty()) return std::numeric_limits<double>::infinity();
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Non-finite values must be caught here: std::max would keep the old maximum when compared
        // with a NaN, and the bad value would go unnoticed.
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return std::numeric_limits<double>::infinity();
        // Acts as an absolute error near zero and a relative one for large b: a = 3, b = 1 gives 2
        // / 2 = 1, while a = 101, b = 99 gives 2 / 100 = 0.02.
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]) / (1.0 + std::fabs(b[i])));
    }
    return worst;
}

std::vector<float> bin_major(const std::vector<float> &rows, int32_t bins, int32_t &frames) {
    // With bins = 2, the rows {1, 2, 3, 4, 5, 6} make 3 frames and come out as {1, 3, 5, 2, 4, 6}.
    // Values beyond the last whole frame are not copied, and their places at the end stay 0.
    frames = bins > 0 ? static_cast<int32_t>(rows.size() / static_cast<size_t>(bins)) : 0;
    std::vector<float> out(rows.size());
    for (int32_t t = 0; t < frames; ++t)
        for (int32_t b = 0; b < bins; ++b)
            out[static_cast<size_t>(b) * frames + t] = rows[static_cast<size_t>(t) * bins + b];
    return out;
}

// Undoes bin_major for whole frames. `values` must hold at least bins * frames entries, as the
// indices are not checked.
std::vector<float> frame_major(const std::vector<float> &values, int32_t bins, int32_t frames) {
    std::vector<float> out(static_cast<size_t>(bins) * static_cast<size_t>(frames));
    for (int32_t b = 0; b < bins; ++b)
        for (int32_t t = 0; t < frames; ++t)
            out[static_cast<size_t>(t) * bins + b] = values[static_cast<size_t>(b) * frames + t];
    return out;
}

double max_error_to_peak(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size() || a.empty()) return INFINITY;
    double m = 0.0, s = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        m = std::max(m, static_cast<double>(std::fabs(a[i] - b[i])));
        s = std::max(s, static_cast<double>(std::fabs(b[i])));
    }
    // The error is measured against the peak of b alone: a = {1, 2}, b = {1, 4} gives 2 / 4 = 0.5.
    return m / (s > 0 ? s : 1.0);
}

} // namespace velora_test
