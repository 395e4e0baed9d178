// Forced alignment of transcript words to the CTC head, and word edges moved onto the
// word-boundary head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/text/ctc_word.h"

namespace velora {
namespace cohere_v2 {

struct AlignParams {
    int32_t subsampling = 1;  // mel frames per CTC frame
    int32_t window = 0;       // half-width of the search around each anchor, mel frames
    double penalty = 0.0;     // cost per mel frame of moving an edge off its anchor
    int32_t min_duration = 0; // least mel frames from a word's start to its end
};

struct CtcSpan {
    int32_t label;
    int32_t start; // first frame
    int32_t end;   // frame after the last
};

struct AlignedWord {
    std::string text;
    int32_t start = 0; // mel frames of the piece
    int32_t end = 0;
};

struct AlignOutput {
    std::vector<AlignedWord> words; // one per input word that has labels
    std::string error;              // empty on success
    std::vector<int32_t> path;      // CTC label of every CTC frame on the best path
    std::vector<float> path_scores; // log-probability of the path label per frame
    std::vector<CtcSpan> spans;
    std::vector<std::pair<int32_t, int32_t>> anchors; // per word with labels, in mel frames
};

// `ctc_logits`: row-major, V values per encoder frame; `boundary_logits`: start then end logit
// per mel frame; `n_mel` is the piece's mel frame count M.
AlignOutput align_row(const std::vector<CtcWord> &words, bool outside_ctc, const float *ctc_logits,
                      int32_t n_enc_frames, int32_t n_classes, int32_t blank, const float *boundary_logits,
                      int32_t n_mel, const AlignParams &params);

namespace detail {

std::vector<CtcSpan> merge_tokens(const int32_t *labels, size_t n, int32_t blank);

// False when no placement satisfies the order and minimum-duration constraints.
bool place_word_boundaries(const double *start_scores, const double *end_scores, int32_t n_frames,
                           const std::vector<std::pair<int32_t, int32_t>> &anchors, int32_t window, double penalty,
                           int32_t min_duration, std::vector<std::pair<int32_t, int32_t>> &placed);

} // namespace detail
} // namespace cohere_v2
} // namespace velora
