// The qwen3_asr chat prompt: the forced-language prefix, the system context from vocabulary and
// context prompt, the prompt ids around the audio placeholders, the generation budget and the shaping
// of the decoded text into a result (language header split off at "<asr_text>").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "common/text/tokenizer.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace qwen3_asr {

struct LanguageName {
    const char *code;
    const char *name;
};
extern const LanguageName k_qwen3_asr_language_names[30];

// Fixed template tokens of every prompt.
constexpr int32_t k_template_tokens = 15;
// Template tokens plus the minimum output.
constexpr int32_t k_prompt_reserve = 271;
// Minimum generation budget.
constexpr int32_t k_min_budget = 256;

// 0; 1 for a NULL or empty code; 10 for a code outside the table; 4 for a tokenizer that cannot
// encode or lacks "<asr_text>"; else the tokenizer's encode status.
velora_status encode_language_prefix(const Tokenizer &tok, const char *code, std::vector<int32_t> &out);

// The fitted vocabulary terms (joined by blanks) then the fitted context prompt.
velora_status encode_system_context(const Tokenizer &tok, const velora_run_params *params, int32_t budget,
                                    std::vector<int32_t> &out);

void build_prompt_tokens(const QwenAsrHParams &hp, const ChatTokens &chat, int32_t n_audio,
                         const std::vector<int32_t> &system_ids, const std::vector<int32_t> *language_ids,
                         std::vector<int32_t> &prompt, std::vector<int64_t> &audio_positions);

// Tokens generated at most, the prefill's first one included: 12 per audio second, at least 256,
// at most the room the context leaves, not negative.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t room);

// Decoded text, header split, detected language (without a forced language) and one segment from 0
// to the input's length; one trailing end token is dropped first.
void shape_result(const QwenAsrModel &m, std::vector<int32_t> tokens, bool forced_language, int64_t n_samples,
                  velora_session::ResultSet &out);

} // namespace qwen3_asr
} // namespace velora
