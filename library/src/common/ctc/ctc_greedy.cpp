#include "common/ctc/ctc_greedy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/nn/fast_exp.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace velora {
namespace ctc {
namespace {

constexpr float k_inf = std::numeric_limits<float>::infinity();

// Index of the first maximum of row[0, n) over the ids not suppressed; -1 when none is left. Any row
// (NaN and infinities as the comparisons take them).
int best_class(const float *row, int n, const std::vector<char> &blocked) {
    int best = -1;
    for (int c = 0; c < n; ++c) {
        if (!blocked.empty() && blocked[static_cast<size_t>(c)] != 0) continue;
        if (best < 0 || row[c] > row[best]) best = c;
    }
    return best;
}

float softmax_probability(const float *row, int n, int k) {
    double s = 0.0;
    for (int c = 0; c < n; ++c)
        s += std::exp(static_cast<double>(row[c] - row[k]));
    return static_cast<float>(1.0 / s);
}

void log_softmax_row_any(float *row, int n) {
    float m = row[0];
    for (int c = 1; c < n; ++c)
        m = std::max(m, row[c]);
    double s = 0.0;
    for (int c = 0; c < n; ++c)
        s += std::exp(static_cast<double>(row[c] - m));
    const float lse = m + static_cast<float>(std::log(s));
    for (int c = 0; c < n; ++c)
        row[c] -= lse;
}

// The largest value of a row and whether it holds NaN or +inf; `max` is that of the values other
// than NaN only when the row holds none.
struct RowScan {
    float max = -k_inf;
    bool nan = false, pos_inf = false;
};

RowScan scan_row(const float *row, int n) {
    RowScan r;
    int j = 0;
#if defined(__AVX512F__)
    const __m512 inf = _mm512_set1_ps(k_inf);
    __m512 max = _mm512_set1_ps(-k_inf);
    __mmask16 nan = 0, pos_inf = 0;
    for (; j + 16 <= n; j += 16) {
        const __m512 v = _mm512_loadu_ps(row + j);
        nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        pos_inf |= _mm512_cmp_ps_mask(v, inf, _CMP_EQ_OQ);
        max = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, max, _CMP_GT_OQ), max, v);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, max);
    for (float v : lanes)
        r.max = std::max(r.max, v);
    r.nan = nan != 0;
    r.pos_inf = pos_inf != 0;
#endif
    for (; j < n; ++j) {
        r.nan = r.nan || row[j] != row[j];
        r.pos_inf = r.pos_inf || row[j] == k_inf;
        r.max = std::max(r.max, row[j]);
    }
    return r;
}

// Whether row[0, n) holds neither NaN nor +inf and has a finite largest value, which goes to `max`:
// the rows the vectorised exponential takes (-inf values count 0 in its sums).
bool finite_max_row(const float *row, int n, float &max) {
    const RowScan r = scan_row(row, n);
    max = r.max;
    return !r.nan && !r.pos_inf && r.max > -k_inf;
}

// The log-sum-exp of a row of finite_max_row.
float log_partition(const float *row, int n, float max) {
    return max + static_cast<float>(std::log(ops::exp_sum_at_most(row, n, max)));
}

// Index of the first j with row[j] - shift == v; -1 when there is none.
int first_shifted_equal(const float *row, int n, float shift, float v) {
    int j = 0;
#if defined(__AVX512F__)
    const __m512 by = _mm512_set1_ps(shift), target = _mm512_set1_ps(v);
    for (; j + 16 <= n; j += 16) {
        const __m512 shifted = _mm512_sub_ps(_mm512_loadu_ps(row + j), by);
        const unsigned hits = _mm512_cmp_ps_mask(shifted, target, _CMP_EQ_OQ);
        if (hits != 0) return j + __builtin_ctz(hits);
    }
#endif
    for (; j < n; ++j)
        if (row[j] - shift == v) return j;
    return -1;
}

// The class of one frame: best_class, vectorised for a row without NaN and suppressed classes.
int choose_class(const float *row, int n, const std::vector<char> &blocked) {
    if (n < 2) return 0;
    if (!blocked.empty()) return best_class(row, n, blocked);
    const RowScan r = scan_row(row, n);
    return r.nan ? best_class(row, n, blocked) : first_shifted_equal(row, n, 0.0f, r.max);
}

// The softmax probability of class k over its row; k_is_max says that k holds the row's largest value.
float top_probability(const float *row, int n, int k, bool k_is_max) {
    float max = 0.0f;
    if (k_is_max && finite_max_row(row, n, max)) return static_cast<float>(1.0 / ops::exp_sum_at_most(row, n, max));
    return softmax_probability(row, n, k);
}

std::vector<char> class_mask(const std::vector<int32_t> &ids, int n_classes) {
    std::vector<char> mask;
    for (int32_t id : ids) {
        if (id < 0 || id >= n_classes) continue;
        if (mask.empty()) mask.assign(static_cast<size_t>(n_classes), 0);
        mask[static_cast<size_t>(id)] = 1;
    }
    return mask;
}

// The collapse over frames [0, T): class_of(t) is frame t's class (-1: none), confidence_of(t, id)
// its confidence, asked for the emitted frames only.
template <class ClassOf, class ConfidenceOf>
void collapse_frames(int T, int n_classes, const GreedyOptions &options, ClassOf class_of, ConfidenceOf confidence_of,
                     std::vector<Emission> &out) {
    const std::vector<char> silent = class_mask(options.dropped, n_classes);
    int prev = -1;
    for (int t = 0; t < T; ++t) {
        const int h = class_of(t);
        if (h < 0) {
            prev = h;
            continue;
        }
        const bool emitted = silent.empty() || silent[static_cast<size_t>(h)] == 0;
        if (h != prev && h != options.blank && emitted)
            out.push_back({h, options.confidences ? confidence_of(t, h) : 1.0f, t});
        prev = h;
    }
}

} // namespace

void log_softmax_rows(float *rows, int T, int n) {
    for (int t = 0; t < T; ++t) {
        float *row = rows + static_cast<size_t>(t) * static_cast<size_t>(n);
        float max = 0.0f;
        if (!finite_max_row(row, n, max)) {
            log_softmax_row_any(row, n);
            continue;
        }
        const float lse = log_partition(row, n, max);
        for (int c = 0; c < n; ++c)
            row[c] -= lse;
    }
}

LogSoftmaxChoice log_softmax_choice(const float *row, int n) {
    if (row == nullptr || n < 1) return {};
    float max = 0.0f;
    if (!finite_max_row(row, n, max)) {
        std::vector<float> copy(row, row + n);
        log_softmax_row_any(copy.data(), n);
        const int h = n < 2 ? 0 : best_class(copy.data(), n, {});
        return {h, copy[static_cast<size_t>(h)]};
    }
    // The row minus its log-sum-exp keeps the order of the values, so its first maximum is the first
    // value that lands on max - lse.
    const float lse = log_partition(row, n, max);
    const float top = max - lse;
    return {n < 2 ? 0 : first_shifted_equal(row, n, lse, top), top};
}

void collapse_ids(const int32_t *ids, size_t n, int32_t blank, std::vector<int32_t> &out) {
    int32_t prev = -1;
    for (size_t i = 0; i < n; ++i) {
        const int32_t c = ids[i];
        if (c != prev && c != blank) out.push_back(c);
        prev = c;
    }
}

void collapse_choices(const int32_t *ids, const float *confidences, int T, int n_classes, const GreedyOptions &options,
                      std::vector<Emission> &out) {
    if (ids == nullptr || T < 1 || n_classes < 1) return;
    collapse_frames(
        T, n_classes, options, [&](int t) { return ids[t] < n_classes ? ids[t] : -1; },
        [&](int t, int) { return confidences != nullptr ? confidences[t] : 1.0f; }, out);
}

void greedy_collapse(float *scores, int T, int n_classes, const GreedyOptions &options, std::vector<Emission> &out) {
    if (scores == nullptr || T < 1 || n_classes < 1) return;
    if (options.log_softmax && !options.rows_log_softmaxed) log_softmax_rows(scores, T, n_classes);
    const std::vector<char> blocked = class_mask(options.suppressed, n_classes);
    const auto row_of = [&](int t) { return scores + static_cast<size_t>(t) * static_cast<size_t>(n_classes); };
    collapse_frames(
        T, n_classes, options, [&](int t) { return choose_class(row_of(t), n_classes, blocked); },
        [&](int t, int h) {
            const float *row = row_of(t);
            if (options.log_softmax) return std::exp(row[h]);
            return top_probability(row, n_classes, h, blocked.empty());
        },
        out);
}

} // namespace ctc
} // namespace velora
