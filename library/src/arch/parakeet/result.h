// Turning the raw decoder tokens of a parakeet run into tokens, words and one segment; the run's
// vocabulary-boost automaton; the text rules shared by every parakeet route.
#pragma once

#include <string>
#include <vector>

#include "velora.h"

namespace velora {

class PhraseBoost;
class Tokenizer;

namespace parakeet {

class ParakeetModel;
class ParakeetSession;

// Control tokens, unknown tokens and angle-bracketed locale tags such as <en-US> or <zh-Hans>.
bool is_strippable_special(const Tokenizer &tok, int id);

// Runs of ASCII blanks become one blank; leading and trailing blanks go.
void normalize_transcript_whitespace(std::string &text);

// The session's automaton for the run's vocabulary terms (cached while the terms stay the same), or
// NULL for no boosting.
const PhraseBoost *vocabulary_boost(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params);

// The session's result from its raw tokens: times t = round(frame x frame_ms), words split at U+2581,
// trimmed to the run's timestamp kind.
void build_result_from_raw_tokens(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params);

// P x T x B one-hot prompt rows (P innermost); false for an id outside [0, P) or no id.
bool fill_prompt_one_hot(std::vector<float> &out, int n_prompts, int n_frames, int n_batch,
                         const std::vector<int32_t> &ids);

} // namespace parakeet
} // namespace velora
