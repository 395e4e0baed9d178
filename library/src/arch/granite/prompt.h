// The granite_speech prompt: the instruction for the run's task, mode and variant, the vocabulary
// keywords, the chat or plain form around the audio tokens, the run validation and the budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/granite_model.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace granite {

extern const char *const k_saa_instruction;

// The run asks for speaker attribution and the model offers it.
bool diarize_requested(const GraniteModel &m, const velora_run_params *params);

// The run asks for word timestamps and the model offers them (transcription only).
bool word_timestamps_requested(const GraniteModel &m, const velora_run_params *params);

// The language name of a translation target ("de", "GER", "zh-CN", ...), empty when not offered.
std::string translation_target(const char *target_language);

// Prefix and suffix ids around the audio tokens; `n_kw` (may be NULL) receives the fitted keyword
// token count. 0, 1 (a refused task, target or prefix) or the tokenizer's status.
velora_status build_granite_affixes(const GraniteModel &m, const velora_run_params *params, int32_t budget,
                                    std::vector<int32_t> &prefix, std::vector<int32_t> &suffix,
                                    int32_t *n_kw = nullptr);

// Expected output tokens: 12 a second of audio, three times that with word timestamps.
int32_t granite_predicted_tokens(const GraniteModel &m, const velora_run_params *params, int32_t n_audio);

// The run_validate hook.
velora_status run_validate(const velora_session *s, const velora_run_params *params);

} // namespace granite
} // namespace velora
