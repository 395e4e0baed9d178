// The prompt material of a whisper run: the caller's previous-text prompt (ids or text), generic
// prompting (vocabulary terms and context text), the transcript prefix, the history of earlier
// windows, and the decoder input of each window built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

namespace velora {

class Tokenizer;

namespace whisper {

// Token ids of the model that the prompt rules need.
struct PromptIds {
    int32_t eot = 50257;    // end of text; ids at or above it are special
    int32_t prev_sot = -1;  // <|startofprev|>, -1 when the model has none
    int32_t ts_begin = 0;   // first timestamp token
    int32_t vocab_size = 0; // decoder vocabulary: valid ids are [0, vocab_size)
    int32_t n_text_ctx = 0; // decoder positions
};

// The end-of-text id of a tokenizer: its end-of-sequence id, 50257 when it has none.
int32_t whisper_eot_id(const Tokenizer &tokenizer);

// Transcript prefix ids: " " + the stripped text, encoded; none for NULL or blank text. 1 when it
// encodes to a special id, or the encoder's refusal status.
velora_status whisper_prefix_ids(const Tokenizer &tokenizer, int32_t eot, const char *prefix,
                                 std::vector<int32_t> &out);

// The caller's previous-text prompt U from the run extension (ids win over text). 1 for a leading
// <|startofprev|>, an id outside the vocabulary or a special token spelt in the text; 4 when the
// text cannot be encoded. Logs the refusal when `log` is set.
velora_status whisper_user_prompt_ids(const Tokenizer &tokenizer, const PromptIds &ids,
                                      const velora_whisper_run_ext &ext, std::vector<int32_t> &out, bool log = true);

// Vocabulary terms and context text of the run params fitted into `budget` tokens.
velora_status whisper_generic_prompt_ids(const Tokenizer &tokenizer, const velora_run_params &params, int32_t budget,
                                         int32_t eot, std::vector<int32_t> &out);

// Whether the run params carry generic prompting (terms or a non-empty prompt text).
bool has_generic_prompting(const velora_run_params &params);

// The previous-text selection for a budget: generic prompting when the run has it, else the last
// ids of U that fit.
velora_status select_prompt(const Tokenizer &tokenizer, const velora_run_params &params, const PromptIds &ids,
                            const std::vector<int32_t> &user_ids, int32_t budget, std::vector<int32_t> &out);

// Prompt state of one run.
struct WhisperPromptState {
    PromptIds ids;
    int32_t budget = 0;                        // B
    std::vector<int32_t> selected;             // P
    std::vector<int32_t> selected_first;       // P1 (P made room for the prefix)
    std::vector<std::vector<int32_t>> history; // H: segment token lists of earlier windows
    bool cond = false;                         // condition on earlier windows
    bool condition_on_prev_tokens = false;
    int32_t prompt_condition = 0; // 1: the prompt precedes every window
};

// Sets up the state for a run: B, P, P1 and the initial history.
velora_status init_prompt_state(const Tokenizer &tokenizer, const velora_run_params &params,
                                const velora_whisper_run_ext &ext, const PromptIds &ids,
                                const std::vector<int32_t> &user_ids, size_t prefix_len, WhisperPromptState &st);

// The previous-text part of a window. The history is budgeted so that the previous text never
// takes more than half the decoder context.
std::vector<int32_t> previous_text_part(const WhisperPromptState &st, bool first_window);

// The rest of a window's decoder input after the previous text.
struct DecoderInputTail {
    int32_t sot = -1;
    bool multilingual = false;
    int32_t lang = -1;
    int32_t task = -1;
    bool timestamps = true;
    int32_t no_ts = -1;
};

// prev, sot, [lang, task], [no_ts], [prefix on the first window].
std::vector<int32_t> build_decoder_input(const std::vector<int32_t> &prev, const DecoderInputTail &tail,
                                         const std::vector<int32_t> &prefix, bool first_window);

// After a window: what the next window conditions on.
void record_window_history(WhisperPromptState &st, const std::vector<std::vector<int32_t>> &segment_tokens,
                           bool skipped, float last_temperature);

// The temperatures of the fallback ladder.
std::vector<float> temperature_ladder(float first, float increment);

} // namespace whisper
} // namespace velora
