// The cohere_v2 run pipeline: the run configuration and prompt, single pass or long form, each
// piece encoded, decoded and word-aligned, the piece texts joined and the session result written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "arch/cohere_v2/compute.h"
#include "arch/cohere_v2/text/align.h"

namespace velora {
namespace cohere_v2 {

struct PieceResult {
    std::string text;
    std::vector<AlignedWord> words; // mel frames of the piece
    std::string align_error;
    int32_t n_frames = 0;
    bool truncated = false;
};

velora_status run(velora_session *session, const float *pcm, int n, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params);

velora_status make_run_config(const CohereV2Session &s, const CohereV2Model &m, const velora_run_params *params,
                              RunConfig &out);
// Fills the session's current result; `allow_dumps` is false in the batched run.
velora_status transcribe_one(CohereV2Session &s, const CohereV2Model &m, const float *pcm, size_t n,
                             const RunConfig &config, bool allow_dumps);
void align_piece(const CohereV2Model &m, const RunConfig &config, const Encoded &e, bool dump, PieceResult &piece);

// The piece texts joined: without blanks for a no-space language (or, for "auto", a text in Han
// or kana), else with one blank.
std::string join_pieces(const CohereV2Model &m, const std::string &language, const std::vector<PieceResult> &pieces);
// The session result of the pieces (times in milliseconds from the pieces' frame offsets).
void write_result(velora_session &s, const CohereV2Model &m, const RunConfig &config,
                  const std::vector<PieceResult> &pieces);

} // namespace cohere_v2
} // namespace velora
