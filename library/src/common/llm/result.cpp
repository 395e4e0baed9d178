/*
 * Shapes the two outcomes of a run: a result set holding untimed text, or a logged refusal whose
 * status the caller can return directly.
 */
#include "common/llm/result.h"

#include <string>
#include <utility>

#include "log.h"

namespace velora {
namespace llm {

void text_result(const Tokenizer &vocab, std::vector<int32_t> tokens, int32_t eos, int64_t n_samples,
                 int32_t sample_rate, velora_session::ResultSet &out) {
    // tokens is the function's own copy, so the caller's list keeps its end token.
    if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
    const std::string text = vocab.decode(tokens);
    out.full_text = text;
    out.raw_text = text;
    out.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    out.result_valid = true;
    velora_session::SegmentEntry seg;
    seg.text = text;
    // Multiplying first keeps the milliseconds: 24000 samples at 16000 Hz give 1500, where
    // dividing first would give 1000.
    seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    out.segments.push_back(std::move(seg));
}

velora_status refuse_too_long(const char *caller, int32_t audio, int32_t prompt, int32_t n_ctx, int32_t need) {
    log_msg(VELORA_LOG_ERROR,
            "%s: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token context "
            "(need %d). Shorten the audio (see velora_capabilities.max_audio_ms) or split it into segments.",
            caller, audio, prompt, n_ctx, need);
    return VELORA_ERR_AUDIO_TOO_LONG;
}

} // namespace llm
} // namespace velora
