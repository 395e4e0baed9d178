// The funasr_nano chat prompt: the hotword block, the transcription instruction with the language and
// the normalisation clause, the audio placeholders, its encoding with the chat markers, and the
// generation budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/llm/decoder_weights.h"
#include "common/text/prompting.h"
#include "common/text/tokenizer.h"
#include "velora.h"

namespace velora {
namespace funasr_nano {

class FunAsrNanoModel;

// Positions a run keeps back from the context for the prompt overhead and the reply.
constexpr int32_t k_hotword_reserve = 304;
constexpr int32_t k_min_budget = 256;

// itn 1 off, 2 on; otherwise on only for the multilingual variant.
bool resolve_use_itn(const FunAsrNanoModel &m, const velora_run_params *params);

// The run's vocabulary terms in the hotword format, fitted into `budget` tokens (the kept ones in
// out.terms_text, "" when none); 1 when a term spells a control token.
velora_status fit_hotwords(const Tokenizer &tok, const velora_run_params *params, int budget, const char *caller,
                           prompting::FittedPrompt &out);

// Appends the ids of `text`, the chat markers as their single ids and the rest through the BPE.
velora_status encode_with_chat_specials(const Tokenizer &tok, const llm::ChatTokens &chat, const std::string &text,
                                        std::vector<int32_t> &out);

// The whole prompt: head, n_audio placeholder ids (0) from `audio_offset` on, tail.
velora_status build_funasr_nano_prompt(const Tokenizer &tok, const llm::ChatTokens &chat, const std::string &hotwords,
                                       const char *language, bool use_itn, int n_audio, std::vector<int32_t> &out,
                                       int &audio_offset);

// Tokens to generate at most: 12 a second of audio (n_audio when the duration of a token is
// unknown), at least 256, at most `room`, at least 0.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t room);

} // namespace funasr_nano
} // namespace velora
