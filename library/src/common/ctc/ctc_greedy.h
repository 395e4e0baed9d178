// Greedy CTC decoding over per-frame class scores: the best class of every frame, repeats collapsed
// and blanks dropped.
//
// An utterance whose every frame is blank emits nothing. Every CTC family treats that alike: the run
// succeeds (status 0) and holds no result (no tokens, text or segment, the result not marked valid),
// so a caller tells "nothing was said" from a transcript by the result flag, not by the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora {
namespace ctc {

struct GreedyOptions {
    int32_t blank = -1;              // class dropped from the output; -1 for none
    bool log_softmax = true;         // turn every row into log-probabilities in place first
    bool rows_log_softmaxed = false; // with log_softmax: the caller has done so (log_softmax_rows)
    std::vector<int32_t> suppressed; // classes never chosen (ids outside [0, n_classes) are ignored)
    // Classes chosen and collapsed like any other but never emitted: a repeat of one still collapses,
    // and the class after it is emitted even when it equals the class before it.
    std::vector<int32_t> dropped;
    bool confidences = true; // the probability of each emitted class; 1 otherwise
};

// One emitted class: id, confidence in [0, 1], frame.
struct Emission {
    int32_t token = 0;
    float confidence = 1.0f;
    int32_t frame = 0;
};

// Appends the emissions of scores[T x n_classes] (rows of n_classes, changed in place by log_softmax)
// to `out`. A frame whose best class equals the previous frame's emits nothing; ties go to the lowest
// id. Without log_softmax the confidence is the softmax probability of the chosen class over its row.
void greedy_collapse(float *scores, int T, int n_classes, const GreedyOptions &options, std::vector<Emission> &out);

// The same collapse over classes already chosen: an id equal to the one before it emits nothing, the
// blank (-1 for none) never, and a blank between two equal ids lets the second through. Appends to
// `out`.
void collapse_ids(const int32_t *ids, size_t n, int32_t blank, std::vector<int32_t> &out);

// The same collapse over classes chosen beforehand: frame t chose ids[t] (an id outside [0, n_classes)
// for none) with the confidence confidences[t] (1 for a null array). Of the options, blank, dropped
// and confidences hold. Appends to `out`.
void collapse_choices(const int32_t *ids, const float *confidences, int T, int n_classes, const GreedyOptions &options,
                      std::vector<Emission> &out);

// Every row of rows[T x n] minus its log-sum-exp.
void log_softmax_rows(float *rows, int T, int n);

// The class greedy_collapse chooses in a row of scores after log_softmax_rows, with its log-probability,
// the row itself left as it is.
struct LogSoftmaxChoice {
    int32_t id = 0;
    float log_prob = 0.0f;
};
LogSoftmaxChoice log_softmax_choice(const float *row, int n);

} // namespace ctc
} // namespace velora
