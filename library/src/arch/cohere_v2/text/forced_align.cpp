// CTC Viterbi forced alignment over the blank-interleaved label states.
#include <cmath>
#include <limits>
#include <string>

#include "arch/cohere_v2/text/align.h"
#include "arch/cohere_v2/text/sleef_math.h"

namespace velora {
namespace cohere_v2 {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct RowStats {
    float max;
    float log_sum;
};

// Returns what is needed to turn a row's logits into log-probabilities. Subtracting the maximum
// first keeps every exponent at or below 0 for finite logits, so the exponentials cannot overflow
// and the largest term is 1.
RowStats log_softmax_stats(const float *row, int32_t n) {
    float mx = kNegInf;
    for (int32_t i = 0; i < n; ++i) {
        if (row[i] > mx) {
            mx = row[i];
        }
    }
    float sum = 0;
    if (n >= 4) {
        // Float addition depends on its order, so the four partial sums and the way they are
        // paired are part of the result; a plain running sum could change the last bits of the
        // scores.
        float part[4] = {0, 0, 0, 0};
        for (int32_t i = 0; i < n; ++i) {
            part[i % 4] += detail::sleef_expf(row[i] - mx);
        }
        sum = (part[0] + part[2]) + (part[1] + part[3]);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            sum += detail::sleef_expf(row[i] - mx);
        }
    }
    return {mx, detail::sleef_logf(sum)};
}

// Computes a log-probability on demand, so no normalised copy of the logits matrix is stored. It
// borrows both pointers, and stats needs an entry for every frame that is asked for.
struct Emission {
    const float *logits;
    int32_t n_classes;
    const std::vector<RowStats> *stats;
    float operator()(int32_t t, int32_t v) const {
        const RowStats &s = (*stats)[t];
        return logits[static_cast<size_t>(t) * n_classes + v] - s.max - s.log_sum;
    }
};

// CTC merges equal neighbours unless a blank separates them, so each adjacent repeat costs one
// extra frame: labels 5 5 7 need at least 3 + 1 = 4 frames.
int32_t repeats_of(const std::vector<int32_t> &labels) {
    int32_t r = 0;
    for (size_t i = 1; i < labels.size(); ++i) {
        r += labels[i] == labels[i - 1] ? 1 : 0;
    }
    return r;
}

// Viterbi search over S = 2L + 1 states: even states are blanks, and odd state s is labels[s / 2].
// Returns false for an empty problem, a label that is blank or out of range, or too few frames. On
// success path holds one label per frame.
bool forced_align_impl(const Emission &emit, int32_t T, int32_t V, const std::vector<int32_t> &labels, int32_t blank,
                       std::vector<int32_t> &path) {
    const auto L = static_cast<int32_t>(labels.size());
    if (T <= 0 || L <= 0 || blank < 0 || blank >= V) {
        return false;
    }
    for (int32_t l : labels) {
        if (l == blank || l < 0 || l >= V) {
            return false;
        }
    }
    const int32_t R = repeats_of(labels);
    if (T < L + R) {
        return false;
    }
    const int32_t S = 2 * L + 1;
    auto label_of = [&](int32_t s) { return s % 2 == 0 ? blank : labels[s / 2]; };
    std::vector<float> prev(S, kNegInf), cur(S, kNegInf);
    std::vector<int8_t> back(static_cast<size_t>(T) * S, -1);
    // With exactly L + R frames there is no slack for a leading blank, so the path has to begin on
    // the first label.
    int32_t start = T > L + R ? 0 : 1;
    int32_t end = 2;
    if (start == 0) {
        prev[0] = emit(0, blank);
    }
    prev[1] = emit(0, labels[0]);
    for (int32_t t = 1; t < T; ++t) {
        // States in [start, end) are the ones worth scoring at frame t: start leaves behind states
        // too far back to finish, end admits those reachable so far. For labels 5 7 and T = 3 the
        // states are 0-1, then 1-3, then 3-4. Either bound moves by two where the blank between
        // differing labels may be skipped.
        if (T - t <= L + R) {
            if (start % 2 == 1 && start / 2 + 1 < L && labels[start / 2 + 1] != labels[start / 2]) {
                ++start;
            }
            ++start;
        }
        if (t <= L + R) {
            if (end % 2 == 0 && end < 2 * L && labels[end / 2 - 1] != labels[end / 2]) {
                ++end;
            }
            ++end;
        }
        if (start > 2 * L || end > S) {
            return false;
        }
        std::fill(cur.begin(), cur.end(), kNegInf);
        int32_t first = start;
        int8_t *bt = back.data() + static_cast<size_t>(t) * S;
        if (start == 0) {
            cur[0] = prev[0] + emit(t, blank);
            bt[0] = 0;
            first = 1;
        }
        for (int32_t s = first; s < end; ++s) {
            const float x0 = prev[s];
            const float x1 = prev[s - 1];
            // Jumping over a blank is allowed only into a label state whose previous label
            // differs; for equal labels the skipped blank would merge them into one. State 1 is
            // excluded because it has no label before it.
            const float x2 = (s % 2 == 1 && s != 1 && labels[s / 2] != labels[s / 2 - 1]) ? prev[s - 2] : kNegInf;
            int8_t step = 0;
            float best = x0;
            // A move is taken only if strictly better than both alternatives; otherwise the state
            // stays. The step stored is the number of states to go back.
            if (x2 > x1 && x2 > x0) {
                step = 2, best = x2;
            } else if (x1 > x0 && x1 > x2) {
                step = 1, best = x1;
            }
            cur[s] = best + emit(t, label_of(s));
            bt[s] = step;
        }
        std::swap(prev, cur);
    }
    // After the last swap, prev holds the final frame. The path may end on the trailing blank or
    // on the last label, and a tie goes to the label.
    int32_t state = prev[S - 1] > prev[S - 2] ? S - 1 : S - 2;
    path.assign(T, blank);
    for (int32_t t = T - 1; t >= 0; --t) {
        if (state < 0 || state > 2 * L) {
            path.clear();
            return false;
        }
        path[t] = label_of(state);
        if (t > 0) {
            state -= back[static_cast<size_t>(t) * S + state];
        }
    }
    return true;
}

// log-sigmoid in single precision: min(z, 0) - log1p(exp(-|z|)).
float log_sigmoid(float z) {
    // Working on |z| keeps the exponential at or below 1, so large logits of either sign stay
    // finite: z = -200 gives -200 - 0 = -200.
    const float a = std::fabs(z);
    const float e = a > 104 ? 0.0f : detail::sleef_expf(-a);
    return std::fmin(z, 0.0f) - detail::sleef_log1pf(e);
}

} // namespace

namespace detail {

// Each run of equal labels becomes one half-open span. Blanks yield no span but do end a run: 5 5
// 0 5 with blank 0 gives [0, 2) and [3, 4).
std::vector<CtcSpan> merge_tokens(const int32_t *labels, size_t n, int32_t blank) {
    std::vector<CtcSpan> spans;
    size_t i = 0;
    while (i < n) {
        size_t j = i + 1;
        while (j < n && labels[j] == labels[i]) {
            ++j;
        }
        if (labels[i] != blank) {
            spans.push_back(CtcSpan{labels[i], static_cast<int32_t>(i), static_cast<int32_t>(j)});
        }
        i = j;
    }
    return spans;
}

} // namespace detail

// Runs the CTC alignment first, converts its spans to mel-frame anchors per word, then lets the
// boundary scores move the edges. Callers have to test error before using words: a late failure
// returns with path, scores and spans already filled in.
AlignOutput align_row(const std::vector<CtcWord> &words, bool outside_ctc, const float *ctc_logits,
                      int32_t n_enc_frames, int32_t n_classes, int32_t blank, const float *boundary_logits,
                      int32_t n_mel, const AlignParams &params) {
    AlignOutput out;
    std::vector<int32_t> labels;
    for (const CtcWord &w : words) {
        labels.insert(labels.end(), w.labels.begin(), w.labels.end());
    }
    const auto L = static_cast<int32_t>(labels.size());
    const int32_t R = repeats_of(labels);
    if (n_mel < 0 || params.subsampling < 1) {
        out.error = "invalid alignment parameters";
        return out;
    }
    if (outside_ctc) {
        out.error = "pieces outside the CTC vocabulary";
        return out;
    }
    // Rounded up so that a partial last group still has a CTC frame: 10 mel frames with
    // subsampling 4 give 3.
    const int32_t T = (n_mel + params.subsampling - 1) / params.subsampling;
    if (T < L + R || T < 1) {
        out.error = std::to_string(T) + " frames are too few for " + std::to_string(L) + " CTC labels with " +
                    std::to_string(R) + " adjacent repeats";
        return out;
    }
    // No labels is a success with no words, and it is decided before the logits pointers are
    // checked, so null logits are accepted here.
    if (L == 0) {
        return out;
    }
    if (boundary_logits == nullptr || ctc_logits == nullptr || blank < 0 || blank >= n_classes || n_classes < 1 ||
        T > n_enc_frames) {
        out.error = "invalid alignment inputs";
        return out;
    }
    std::vector<RowStats> stats(T);
    for (int32_t t = 0; t < T; ++t) {
        stats[t] = log_softmax_stats(ctc_logits + static_cast<size_t>(t) * n_classes, n_classes);
    }
    const Emission emit{ctc_logits, n_classes, &stats};
    if (!forced_align_impl(emit, T, n_classes, labels, blank, out.path)) {
        out.path.clear();
        out.error = "forced alignment failed";
        return out;
    }
    out.path_scores.resize(T);
    for (int32_t t = 0; t < T; ++t) {
        out.path_scores[t] = emit(t, out.path[t]);
    }
    out.spans = detail::merge_tokens(out.path.data(), out.path.size(), blank);
    size_t span = 0;
    for (const CtcWord &w : words) {
        if (w.labels.empty()) {
            continue;
        }
        // The path visits every label and a blank separates repeats, so spans correspond one to
        // one with the concatenated labels. That is why the cursor can advance by each word's
        // label count.
        if (span + w.labels.size() > out.spans.size()) {
            out.error = "forced alignment gave fewer spans than labels";
            return out;
        }
        // First span's start to last span's end, scaled to mel frames: spans covering CTC frames 3
        // to 7 with subsampling 4 give (12, 28).
        out.anchors.emplace_back(out.spans[span].start * params.subsampling,
                                 out.spans[span + w.labels.size() - 1].end * params.subsampling);
        span += w.labels.size();
    }
    // One extra position, because an end is exclusive and may equal n_mel. It reuses the last
    // frame's scores; n_mel is at least 1 here since T < 1 has already returned.
    std::vector<double> start_scores(static_cast<size_t>(n_mel) + 1), end_scores(static_cast<size_t>(n_mel) + 1);
    for (int32_t f = 0; f < n_mel; ++f) {
        start_scores[f] = log_sigmoid(boundary_logits[2 * static_cast<size_t>(f)]);
        end_scores[f] = log_sigmoid(boundary_logits[2 * static_cast<size_t>(f) + 1]);
    }
    start_scores[n_mel] = start_scores[n_mel - 1];
    end_scores[n_mel] = end_scores[n_mel - 1];
    std::vector<std::pair<int32_t, int32_t>> placed;
    if (!detail::place_word_boundaries(start_scores.data(), end_scores.data(), n_mel + 1, out.anchors, params.window,
                                       params.penalty, params.min_duration, placed)) {
        out.error = "infeasible word boundary placement";
        return out;
    }
    size_t k = 0;
    for (const CtcWord &w : words) {
        // placed has entries only for words with labels, so k must advance under the same
        // condition that was used to build the anchors.
        if (!w.labels.empty()) {
            out.words.push_back(AlignedWord{w.text, placed[k].first, placed[k].second});
            ++k;
        }
    }
    return out;
}

} // namespace cohere_v2
} // namespace velora
