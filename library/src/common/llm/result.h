// What the audio-LLM families' runs share at their ends: the untimed text result of the decoded tokens
// and the refusal of a prompt that leaves no room for output.
#pragma once

#include <cstdint>
#include <vector>

#include "common/text/tokenizer.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace llm {

// The text of `tokens` (one trailing end token dropped) as the full and raw text, no timestamps, and
// one segment over the clip's n_samples at sample_rate (end 0 when the rate is not positive).
void text_result(const Tokenizer &vocab, std::vector<int32_t> tokens, int32_t eos, int64_t n_samples,
                 int32_t sample_rate, velora_session::ResultSet &out);

// VELORA_ERR_AUDIO_TOO_LONG after "<caller>: input too long — <audio> audio + <prompt> prompt tokens leave
// no room for output within the <n_ctx>-token context (need <need>). Shorten the audio (see
// velora_capabilities.max_audio_ms) or split it into segments."
velora_status refuse_too_long(const char *caller, int32_t audio, int32_t prompt, int32_t n_ctx, int32_t need);

} // namespace llm
} // namespace velora
