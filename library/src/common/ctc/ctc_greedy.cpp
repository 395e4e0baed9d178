#include "common/ctc/ctc_greedy.h"

#include <algorithm>
#include <cmath>

namespace velora {
namespace ctc {
namespace {

// Index of the first maximum of row[0, n) over the ids not suppressed; -1 when none is left.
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

} // namespace

void log_softmax_rows(float *rows, int T, int n) {
    for (int t = 0; t < T; ++t) {
        float *row = rows + static_cast<size_t>(t) * static_cast<size_t>(n);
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
}

void collapse_ids(const int32_t *ids, size_t n, int32_t blank, std::vector<int32_t> &out) {
    int32_t prev = -1;
    for (size_t i = 0; i < n; ++i) {
        const int32_t c = ids[i];
        if (c != prev && c != blank) out.push_back(c);
        prev = c;
    }
}

void greedy_collapse(float *scores, int T, int n_classes, const GreedyOptions &options, std::vector<Emission> &out) {
    if (scores == nullptr || T < 1 || n_classes < 1) return;
    if (options.log_softmax && !options.rows_log_softmaxed) log_softmax_rows(scores, T, n_classes);
    std::vector<char> blocked;
    for (int32_t id : options.suppressed) {
        if (id < 0 || id >= n_classes) continue;
        if (blocked.empty()) blocked.assign(static_cast<size_t>(n_classes), 0);
        blocked[static_cast<size_t>(id)] = 1;
    }
    std::vector<char> silent;
    for (int32_t id : options.dropped) {
        if (id < 0 || id >= n_classes) continue;
        if (silent.empty()) silent.assign(static_cast<size_t>(n_classes), 0);
        silent[static_cast<size_t>(id)] = 1;
    }
    int prev = -1;
    for (int t = 0; t < T; ++t) {
        const float *row = scores + static_cast<size_t>(t) * static_cast<size_t>(n_classes);
        const int h = n_classes < 2 ? 0 : best_class(row, n_classes, blocked);
        if (h < 0) {
            prev = h;
            continue;
        }
        const bool emitted = silent.empty() || silent[static_cast<size_t>(h)] == 0;
        if (h != prev && h != options.blank && emitted) {
            float confidence = 1.0f;
            if (options.confidences)
                confidence = options.log_softmax ? std::exp(row[h]) : softmax_probability(row, n_classes, h);
            out.push_back({h, confidence, t});
        }
        prev = h;
    }
}

} // namespace ctc
} // namespace velora
