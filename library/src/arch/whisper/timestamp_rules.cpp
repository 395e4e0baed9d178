/*
 * Masks decoder logits with -infinity so that the next token chosen keeps the timestamp grammar.
 * The hard rules run first: pairing, order and the opening timestamp. The probability comparison
 * runs last on the already masked row, so ids that a rule has ruled out add no weight to either
 * side. The row is changed in place.
 */
#include "arch/whisper/timestamp_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora {
namespace whisper {
namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

void mask_range(std::vector<float> &logits, int64_t begin, int64_t end) {
    begin = std::max<int64_t>(begin, 0);
    end = std::min<int64_t>(end, static_cast<int64_t>(logits.size()));
    if (begin < end) std::fill(logits.begin() + begin, logits.begin() + end, k_neg_inf);
}

// Max-shifted log-sum-exp of the finite values in [begin, end); -infinity when there is none.
double log_sum_exp(const std::vector<float> &logits, int32_t begin, int32_t end) {
    bool any = false;
    float m = 0.0f;
    for (int32_t i = begin; i < end; ++i) {
        const float v = logits[i];
        if (!std::isfinite(v)) continue;
        // Shifting by the maximum makes the largest term exp(0) = 1, so large logits cannot
        // overflow the sum.
        if (!any || v > m) m = v;
        any = true;
    }
    if (!any) return -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (int32_t i = begin; i < end; ++i)
        if (std::isfinite(logits[i])) sum += std::exp(static_cast<double>(logits[i]) - m);
    if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
    return m + std::log(sum);
}

} // namespace

void apply_whisper_timestamp_rules(std::vector<float> &logits, const std::vector<int32_t> &tokens,
                                   bool timestamps_wanted, int32_t no_ts, int32_t ts_begin, int32_t V, int32_t eot,
                                   int32_t max_initial_index) {
    if (!timestamps_wanted) return;
    // V is cut to the row length because the loops below index logits directly.
    V = std::min<int32_t>(V, static_cast<int32_t>(std::min<size_t>(logits.size(), INT32_MAX)));
    if (V <= 0) return;
    ts_begin = std::max<int32_t>(ts_begin, 0);
    auto is_ts = [&](int32_t id) { return id >= ts_begin && id < V; };

    if (no_ts >= 0 && no_ts < V) logits[no_ts] = k_neg_inf;

    const size_t n = tokens.size();
    const bool last = n >= 1 && is_ts(tokens[n - 1]);
    const bool penult = n < 2 || is_ts(tokens[n - 2]);
    // After a pair, or after a lone opening timestamp (penult is true below two tokens), no
    // further timestamp may follow.
    if (last && penult) mask_range(logits, ts_begin, V);
    // Text followed by one timestamp leaves the pair open, so ids below eot are masked.
    if (last && !penult) mask_range(logits, 0, std::min(eot, V));

    int32_t last_ts = -1;
    for (size_t i = n; i-- > 0;)
        if (is_ts(tokens[i])) {
            last_ts = tokens[i];
            break;
        }
    if (last_ts >= 0) {
        // The opening timestamp of a pair may be repeated once as its closing one; otherwise a new
        // timestamp must be later than the last.
        const bool closing = last && !penult;
        // With ts_begin 100 and last_ts 110, closing masks 100 to 109 and keeps 110; otherwise 110
        // is masked too.
        mask_range(logits, ts_begin, closing ? last_ts : std::min<int64_t>(static_cast<int64_t>(last_ts) + 1, V));
    }

    if (n == 0) {
        mask_range(logits, 0, ts_begin);
        // The sum is 64-bit because max_initial_index can be INT32_MAX, which would overflow when
        // added to ts_begin.
        if (max_initial_index >= 0) mask_range(logits, static_cast<int64_t>(ts_begin) + max_initial_index + 1, V);
    }

    // A timestamp is forced when the timestamps together outweigh every single text token.
    const int32_t text_end = std::min(ts_begin, V);
    const double ts_mass = ts_begin < V ? log_sum_exp(logits, ts_begin, V) : -std::numeric_limits<double>::infinity();
    float best_text = k_neg_inf;
    for (int32_t i = 0; i < text_end; ++i)
        best_text = std::max(best_text, logits[i]);
    if (static_cast<double>(best_text) < ts_mass) mask_range(logits, 0, text_end);
}

int32_t max_initial_index_of(float max_initial_timestamp) {
    if (!std::isfinite(max_initial_timestamp) || max_initial_timestamp < 0.0f) return -1;
    // 1.0 s gives index 50; huge values saturate below, since casting them to int32_t would be
    // undefined.
    const double steps = std::floor(static_cast<double>(max_initial_timestamp) / 0.02);
    return steps >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(steps);
}

} // namespace whisper
} // namespace velora
