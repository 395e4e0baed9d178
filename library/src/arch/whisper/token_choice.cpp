#include "arch/whisper/token_choice.h"

#include <cmath>
#include <limits>

#include "common/nn/fast_exp.h"

namespace velora {
namespace whisper {
namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

int32_t first_max(const std::vector<float> &logits) {
    // As a scan keeping the first value above all before it: a NaN at 0 wins, other NaNs never do.
    if (logits.empty() || std::isnan(logits[0])) return 0;
    const float mx = ops::row_max(logits.data(), static_cast<int64_t>(logits.size()));
    size_t i = 0;
    while (logits[i] != mx)
        ++i;
    return static_cast<int32_t>(i);
}

// The largest finite value; false when there is none.
bool max_finite(const std::vector<float> &logits, float &max_out) {
    const float mx = ops::row_max_finite(logits.data(), static_cast<int64_t>(logits.size()));
    if (!(mx > k_neg_inf)) return false;
    max_out = mx;
    return true;
}

// The largest finite value and the float64 sum of exp(v - max) over the finite values; false when
// no value is finite or the sum is not above 0.
bool finite_log_partition(const std::vector<float> &logits, float &max_out, double &sum_out) {
    float m = 0.0f;
    if (!max_finite(logits, m)) return false;
    const double sum = ops::exp_sum_at_most(logits.data(), static_cast<int64_t>(logits.size()), m);
    if (!(sum > 0.0)) return false;
    max_out = m;
    sum_out = sum;
    return true;
}

float log_softmax_at(const std::vector<float> &logits, int32_t id) {
    float m = 0.0f;
    double sum = 0.0;
    if (!finite_log_partition(logits, m, sum)) return k_neg_inf;
    return static_cast<float>(static_cast<double>(logits[id]) - (m + std::log(sum)));
}

} // namespace

int32_t sample_argmax_and_logprob(const std::vector<float> &logits, float &logprob) {
    if (logits.empty()) {
        logprob = k_neg_inf;
        return 0;
    }
    const int32_t id = first_max(logits);
    logprob = log_softmax_at(logits, id);
    return id;
}

int32_t sample_from_logits(const std::vector<float> &logits, float temperature, std::mt19937 &gen,
                           std::vector<double> *scratch) {
    if (!(temperature > 0.0f)) return logits.size() < 2 ? 0 : first_max(logits);
    float m = 0.0f;
    if (!max_finite(logits, m)) return 0;

    std::vector<double> local;
    std::vector<double> &p = scratch != nullptr ? *scratch : local;
    if (p.size() < logits.size()) p.resize(logits.size());
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        const float v = logits[i];
        p[i] = std::isfinite(v) ? std::exp((static_cast<double>(v) - m) / temperature) : 0.0;
        sum += p[i];
    }
    if (!(sum > 0.0)) return first_max(logits);

    const uint64_t lo = gen();
    const uint64_t hi = gen();
    const double r = static_cast<double>(lo | (hi << 32)) * 0x1p-64 * sum;
    double running = 0.0;
    int32_t last_possible = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (p[i] <= 0.0) continue;
        running += p[i];
        last_possible = static_cast<int32_t>(i);
        if (running > r) return last_possible;
    }
    // Rounding can leave r at the total: the draw falls on the last token that can be drawn at all.
    return last_possible;
}

float logprob_of_token_hf(const std::vector<float> &logits, int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= logits.size()) return k_neg_inf;
    return log_softmax_at(logits, id);
}

float softmax_probability(const std::vector<float> &logits, int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= logits.size() || !std::isfinite(logits[static_cast<size_t>(id)]))
        return 0.0f;
    float m = 0.0f;
    double sum = 0.0;
    if (!finite_log_partition(logits, m, sum)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(logits[static_cast<size_t>(id)]) - m) / sum);
}

} // namespace whisper
} // namespace velora
