/*
 * Computes softmax attention one head and one query position at a time, reusing a single score
 * buffer that is filled, normalised and then applied to the values.
 */
#include "support/host_attention.h"

#include <algorithm>
#include <cmath>

namespace velora_test {

std::vector<double> host_attention(const double *q, const double *k, const double *v, int64_t stride, int64_t T,
                                   int64_t heads, int64_t head_dim) {
    const int64_t width = heads * head_dim;
    // Rows are packed at heads x head_dim whatever the input stride, and start at zero because the
    // values are added in.
    std::vector<double> out(static_cast<size_t>(T * width), 0.0);
    std::vector<double> s(static_cast<size_t>(T));
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t tq = 0; tq < T; ++tq) {
            double mx = -1e300, sum = 0.0;
            for (int64_t tk = 0; tk < T; ++tk) {
                double dot = 0.0;
                for (int64_t i = 0; i < head_dim; ++i)
                    dot += q[tq * stride + h * head_dim + i] * k[tk * stride + h * head_dim + i];
                s[static_cast<size_t>(tk)] = dot / std::sqrt(static_cast<double>(head_dim));
                mx = std::max(mx, s[static_cast<size_t>(tk)]);
            }
            // Subtracting the largest score keeps every exponent of finite scores at or below 0,
            // so exp cannot overflow. Scores of 1000 and 1000 become 1 and 1, which gives weights
            // of 0.5 each.
            for (double &e : s)
                sum += (e = std::exp(e - mx));
            for (int64_t tk = 0; tk < T; ++tk)
                for (int64_t i = 0; i < head_dim; ++i)
                    out[static_cast<size_t>(tq * width + h * head_dim + i)] +=
                        s[static_cast<size_t>(tk)] / sum * v[tk * stride + h * head_dim + i];
        }
    return out;
}

} // namespace velora_test
