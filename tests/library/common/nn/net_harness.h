// Test harness for the network blocks: tensors with host copies of their values, a graph context,
// and one-shot computation on the ggml CPU backend; plus small plain-C++ reference helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace nettest {

class Rng {
  public:
    explicit Rng(uint32_t seed) : gen_(seed) {}
    float uni(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen_); }
    std::vector<float> vec(size_t n, float scale) {
        std::vector<float> v(n);
        for (float &x : v)
            x = uni(-scale, scale);
        return v;
    }

  private:
    std::mt19937 gen_;
};

inline float f16_round(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

// Owns a CPU backend, data tensors (weights, inputs, caches) with persistent storage, and a graph
// context that can be renewed between computations.
class Net {
  public:
    explicit Net(size_t graph_mem = 32u << 20) : graph_mem_(graph_mem) {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, 2);
        new_graph();
    }
    ~Net() {
        if (galloc_ != nullptr) ggml_gallocr_free(galloc_);
        if (gctx_ != nullptr) ggml_free(gctx_);
        for (Group &g : groups_) {
            if (g.buf != nullptr) ggml_backend_buffer_free(g.buf);
            ggml_free(g.ctx);
        }
        ggml_backend_free(backend_);
    }
    Net(const Net &) = delete;
    Net &operator=(const Net &) = delete;

    ggml_backend_t backend() const { return backend_; }
    ggml_context *ctx() const { return gctx_; }

    // A data tensor holding `values` (F32 or F16 storage; F16 values are rounded in place so that
    // references see what the graph sees). Allocated and uploaded before the next computation.
    ggml_tensor *data(ggml_type type, std::initializer_list<int64_t> dims, std::vector<float> &values) {
        ggml_tensor *t = make(type, dims);
        EXPECT_EQ(static_cast<size_t>(ggml_nelements(t)), values.size());
        if (type == GGML_TYPE_F16)
            for (float &v : values)
                v = f16_round(v);
        pending().uploads.push_back({t, values, {}});
        return t;
    }
    ggml_tensor *data_i32(std::initializer_list<int64_t> dims, const std::vector<int32_t> &values) {
        ggml_tensor *t = make(GGML_TYPE_I32, dims);
        EXPECT_EQ(static_cast<size_t>(ggml_nelements(t)), values.size());
        std::vector<uint8_t> raw(values.size() * 4);
        std::memcpy(raw.data(), values.data(), raw.size());
        pending().uploads.push_back({t, {}, raw});
        return t;
    }
    ggml_tensor *data_i64(std::initializer_list<int64_t> dims, const std::vector<int64_t> &values) {
        ggml_tensor *t = make(GGML_TYPE_I64, dims);
        std::vector<uint8_t> raw(values.size() * 8);
        std::memcpy(raw.data(), values.data(), raw.size());
        pending().uploads.push_back({t, {}, raw});
        return t;
    }
    // Random data of the given scale.
    ggml_tensor *rand(Rng &rng, ggml_type type, std::initializer_list<int64_t> dims, float scale,
                      std::vector<float> *host) {
        int64_t n = 1;
        for (int64_t d : dims)
            n *= d;
        std::vector<float> v = rng.vec(static_cast<size_t>(n), scale);
        ggml_tensor *t = data(type, dims, v);
        if (host != nullptr) *host = v;
        return t;
    }

    // Uploads pending data tensors.
    void upload() {
        for (Group &g : groups_) {
            if (g.buf != nullptr) continue;
            g.buf = ggml_backend_alloc_ctx_tensors(g.ctx, backend_);
            ASSERT_NE(g.buf, nullptr);
            for (Upload &u : g.uploads)
                write(u);
        }
    }

    // Expands the outputs into a fresh graph of the graph context, allocates and runs it; `before`
    // runs after allocation (to fill graph inputs). Returns the first output's values.
    std::vector<float> compute(std::vector<ggml_tensor *> outs, const std::function<void()> &before = {},
                               ggml_cgraph *graph = nullptr) {
        upload();
        ggml_cgraph *gf = graph != nullptr ? graph : new_cgraph();
        for (ggml_tensor *t : outs) {
            ggml_set_output(t);
            ggml_build_forward_expand(gf, t);
        }
        if (galloc_ == nullptr) galloc_ = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc_, gf));
        if (before) before();
        EXPECT_EQ(ggml_backend_graph_compute(backend_, gf), GGML_STATUS_SUCCESS);
        last_graph_ = gf;
        return outs.empty() ? std::vector<float>{} : read(outs[0]);
    }
    ggml_cgraph *new_cgraph() { return ggml_new_graph_custom(gctx_, 8192, false); }
    ggml_cgraph *last_graph() const { return last_graph_; }

    // Drops the graph context (data tensors stay).
    void new_graph() {
        if (gctx_ != nullptr) ggml_free(gctx_);
        ggml_init_params ip{graph_mem_, nullptr, true};
        gctx_ = ggml_init(ip);
    }

    static std::vector<float> read(const ggml_tensor *t) {
        const size_t n = static_cast<size_t>(ggml_nelements(t));
        std::vector<float> out(n);
        if (t->type == GGML_TYPE_F32) {
            EXPECT_TRUE(ggml_is_contiguous(t));
            ggml_backend_tensor_get(t, out.data(), 0, n * 4);
        } else if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(n);
            ggml_backend_tensor_get(t, h.data(), 0, n * 2);
            for (size_t i = 0; i < n; ++i)
                out[i] = ggml_fp16_to_fp32(h[i]);
        } else if (t->type == GGML_TYPE_I32) {
            std::vector<int32_t> h(n);
            ggml_backend_tensor_get(t, h.data(), 0, n * 4);
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(h[i]);
        } else {
            ADD_FAILURE() << "unexpected output type";
        }
        return out;
    }
    static void write_f32(ggml_tensor *t, const std::vector<float> &v) {
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i)
                h[i] = ggml_fp32_to_fp16(v[i]);
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * 2);
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
        }
    }

  private:
    struct Upload {
        ggml_tensor *t;
        std::vector<float> f;
        std::vector<uint8_t> raw;
    };
    struct Group {
        ggml_context *ctx = nullptr;
        ggml_backend_buffer_t buf = nullptr;
        std::vector<Upload> uploads;
    };

    Group &pending() {
        if (groups_.empty() || groups_.back().buf != nullptr) {
            ggml_init_params ip{512 * ggml_tensor_overhead(), nullptr, true};
            groups_.push_back(Group{ggml_init(ip), nullptr, {}});
        }
        return groups_.back();
    }
    ggml_tensor *make(ggml_type type, std::initializer_list<int64_t> dims) {
        std::vector<int64_t> ne(dims);
        return ggml_new_tensor(pending().ctx, type, static_cast<int>(ne.size()), ne.data());
    }
    static void write(const Upload &u) {
        if (!u.raw.empty())
            ggml_backend_tensor_set(u.t, u.raw.data(), 0, u.raw.size());
        else
            write_f32(u.t, u.f);
    }

    size_t graph_mem_;
    ggml_backend_t backend_ = nullptr;
    ggml_context *gctx_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    ggml_cgraph *last_graph_ = nullptr;
    std::vector<Group> groups_;
};

// Largest absolute difference, relative to max(1, |expected|).
inline double max_rel_diff(const std::vector<float> &got, const std::vector<double> &want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        const double d = std::fabs(static_cast<double>(got[i]) - want[i]) / std::max(1.0, std::fabs(want[i]));
        if (!(d <= worst)) worst = d; // NaN propagates as the worst
    }
    return worst;
}

// ---- Reference helpers (plain C++, double precision). Matrices are row-major [rows][cols]. ----
using Mat = std::vector<std::vector<double>>;

inline Mat zeros(size_t r, size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }

// y = W x + b for every row of x; W in ggml layout [d_in, d_out] (element (i, o) at o x d_in + i).
inline Mat ref_linear(const Mat &x, const std::vector<float> &w, const std::vector<float> *b, size_t d_out) {
    const size_t d_in = x.empty() ? 0 : x[0].size();
    Mat y = zeros(x.size(), d_out);
    for (size_t t = 0; t < x.size(); ++t)
        for (size_t o = 0; o < d_out; ++o) {
            double s = b != nullptr ? (*b)[o] : 0.0;
            for (size_t i = 0; i < d_in; ++i)
                s += w[o * d_in + i] * x[t][i];
            y[t][o] = s;
        }
    return y;
}

inline Mat ref_layer_norm(const Mat &x, const std::vector<float> *w, const std::vector<float> *b, double eps) {
    Mat y = x;
    for (auto &row : y) {
        double mean = 0, var = 0;
        for (double v : row)
            mean += v;
        mean /= static_cast<double>(row.size());
        for (double v : row)
            var += (v - mean) * (v - mean);
        var /= static_cast<double>(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = (row[i] - mean) / std::sqrt(var + eps);
            if (w != nullptr) row[i] *= (*w)[i];
            if (b != nullptr) row[i] += (*b)[i];
        }
    }
    return y;
}

inline double silu(double x) { return x / (1.0 + std::exp(-x)); }
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline Mat add(const Mat &a, const Mat &b, double sb = 1.0) {
    Mat y = a;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[i].size(); ++j)
            y[i][j] += sb * b[i][j];
    return y;
}

// Soft-max over a row with -inf entries allowed.
inline void softmax_row(std::vector<double> &r) {
    double m = -INFINITY;
    for (double v : r)
        m = std::max(m, v);
    double s = 0;
    for (double &v : r) {
        v = std::isinf(v) && v < 0 ? 0.0 : std::exp(v - m);
        s += v;
    }
    for (double &v : r)
        v /= s;
}

// Host tensor in ggml order [ne0, ne1, ne2, ne3] -> rows: frames of one batch entry as [T][d] for a
// tensor [d, T, B].
inline Mat frames_of(const std::vector<float> &v, size_t d, size_t t, size_t b) {
    Mat m = zeros(t, d);
    for (size_t i = 0; i < t; ++i)
        for (size_t c = 0; c < d; ++c)
            m[i][c] = v[(b * t + i) * d + c];
    return m;
}
inline Mat frames_of_d(const std::vector<double> &v, size_t d, size_t t, size_t b) {
    Mat m = zeros(t, d);
    for (size_t i = 0; i < t; ++i)
        for (size_t c = 0; c < d; ++c)
            m[i][c] = v[(b * t + i) * d + c];
    return m;
}
inline void append_frames(std::vector<double> &out, const Mat &m) {
    for (const auto &row : m)
        out.insert(out.end(), row.begin(), row.end());
}

// The largest difference between an attention a graph computed and a double-precision softmax
// attention, over `rows` query rows of `dv` values each: score(r, j) is row r's logit for key j
// (scaled, masks added), value(r, j, e) the value it weighs, got(r, e) the computed output.
template <class Score, class Value, class Got>
double worst_attention_error(int64_t rows, int64_t n_kv, int64_t dv, Score score, Value value, Got got) {
    double worst = 0.0;
    std::vector<double> p(static_cast<size_t>(n_kv));
    for (int64_t r = 0; r < rows; ++r) {
        double top = -INFINITY;
        for (int64_t j = 0; j < n_kv; ++j) {
            p[static_cast<size_t>(j)] = score(r, j);
            top = std::max(top, p[static_cast<size_t>(j)]);
        }
        double sum = 0.0;
        for (double &x : p) {
            x = std::exp(x - top);
            sum += x;
        }
        for (int64_t e = 0; e < dv; ++e) {
            double o = 0.0;
            for (int64_t j = 0; j < n_kv; ++j)
                o += p[static_cast<size_t>(j)] / sum * value(r, j, e);
            worst = std::max(worst, std::fabs(static_cast<double>(got(r, e)) - o));
        }
    }
    return worst;
}

} // namespace nettest
