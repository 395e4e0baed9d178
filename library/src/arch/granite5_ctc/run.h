// The granite5_ctc run hooks and their decoding: greedy CTC over the encoder's logits with a softmax
// confidence per emitted token, and the untimed result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/granite5_ctc/granite5_ctc_session.h"
#include "common/text/tokenizer.h"
#include "velora.h"

namespace velora {
namespace granite5_ctc {

struct CtcToken {
    int32_t id = 0;
    float p = 0.0f;    // softmax probability of id in the frame that emitted it
    int32_t frame = 0; // encoder output frame
};

// A session of this family whose model has backends and its front end (weights loaded).
bool runnable(const velora_session *s);

velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n_items,
                        const velora_run_params *params);

// Greedy CTC over logits[n_frames x vocab]: the lowest best class of every frame, repeats collapsed
// and the blank dropped; `out` emptied first.
void ctc_greedy_collapse(const float *logits, int n_frames, int vocab, int blank_id, std::vector<CtcToken> &out);

// Runs of blanks, tabs and line breaks as one blank, none at either end.
std::string collapse_whitespace(const std::string &raw);

// The session's result from the tokens: one entry per token, the raw and full texts and one segment
// over [0, duration_ms]. No tokens leave the result empty and not valid (see common/ctc/ctc_greedy.h).
void build_result(Granite5CtcSession &s, const Tokenizer &vocab, const std::vector<CtcToken> &tokens,
                  int64_t duration_ms);

// Dumps the logits when dumping ("dec.ctc_logits", ".b<item>" for a batch item), decodes them and
// fills the session's result; item -1 for a single run.
void decode_and_populate(Granite5CtcSession &s, const Granite5CtcModel &m, const float *logits, int n_frames, int vocab,
                         int64_t duration_ms, int item);

// n_samples in whole milliseconds at the front end's rate (0 for a rate below 1).
int64_t duration_ms(const Granite5CtcHParams &hp, int64_t n_samples);

} // namespace granite5_ctc
} // namespace velora
