// Turning the raw decoder tokens of a parakeet run into tokens, words and one segment; the run's
// vocabulary-boost automaton; the text rules shared by every parakeet route.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"
#include "velora.h"

namespace velora {

class PhraseBoost;
class Tokenizer;

namespace transducer {
struct TdtToken;
}

namespace parakeet {

class ParakeetModel;
class ParakeetSession;

// Control tokens, unknown tokens and angle-bracketed locale tags such as <en-US> or <zh-Hans>.
bool is_strippable_special(const Tokenizer &tok, int id);

// Runs of spaces become one space; leading and trailing spaces go.
void normalize_transcript_whitespace(std::string &text);

// The session's automaton for the run's vocabulary terms (cached while the terms stay the same), or
// NULL for no boosting.
const PhraseBoost *vocabulary_boost(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params);

using transducer::TdtToken;

// The session's result from its raw tokens: times t = round(frame x frame_ms), words split at U+2581,
// every end clamped to the audio of audio_ms milliseconds, trimmed to the run's timestamp kind.
void build_result_from_raw_tokens(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params,
                                  int64_t audio_ms);

// The result entry of one decoder token: its own text and its times frame x frame_ms, rounded.
velora_session::TokenEntry token_entry(const Tokenizer &tok, const TdtToken &t, double frame_ms);

// Completes a result that holds its token entries and full text: every token end clamped to audio_ms
// (and each start to its end), words split at U+2581 and one segment over all of them, trimmed to
// `kind`, which becomes the result's timestamp kind; the result is valid. Nothing is added without
// tokens.
void finish_result(velora_session::ResultSet &r, const Tokenizer &tok, int32_t kind, int64_t audio_ms);

// The timestamp kind a run asks for, the model's own for AUTO (or no parameters).
int32_t requested_timestamp_kind(const ParakeetModel &m, const velora_run_params *params);

// Removes what the timestamp kind does not report (3 word, 2 segment, 0 none; 4 keeps everything).
void trim_to_timestamp_kind(velora_session::ResultSet &r, int32_t kind);

// P x T x B one-hot prompt rows (P innermost); false for an id outside [0, P) or no id.
bool fill_prompt_one_hot(std::vector<float> &out, int n_prompts, int n_frames, int n_batch,
                         const std::vector<int32_t> &ids);

} // namespace parakeet
} // namespace velora
