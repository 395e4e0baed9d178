// The result of a parakeet stream, built from its stream tokens as they are decoded: the token entries
// and the full and raw texts grow by the new tokens only, and the final result gets its words and
// segment as the offline result does.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/stream_chunk.h"
#include "common/text/tokenizer.h"

namespace velora {
namespace parakeet {
namespace {

// Appends `piece` to a text kept as normalize_transcript_whitespace leaves it: a run of blanks
// becomes one blank, held back until a character follows it, and blanks before the first character
// are dropped.
void append_normalized(std::string &text, bool &blank_held, const std::string &piece) {
    for (char c : piece) {
        if (c == ' ') {
            blank_held = blank_held || !text.empty();
            continue;
        }
        if (blank_held) text.push_back(' ');
        blank_held = false;
        text.push_back(c);
    }
}

int64_t received_ms(const ParakeetSession &s) { return s.stream_audio_received_us / 1000; }

// Whether the result is the one the progress record describes; anything else is built again.
bool result_follows(const ParakeetSession &s) {
    const StreamResultProgress &p = s.stream_result;
    const velora_session::ResultSet &r = s.result;
    return p.tokens <= s.stream_tokens.size() && p.source.size() == r.tokens.size() && r.words.empty() &&
           r.segments.empty() && p.text_bytes == r.full_text.size() && p.raw_bytes == r.raw_text.size();
}

} // namespace

void rebuild_streaming_result_text(ParakeetSession &s, const ParakeetModel &m) {
    velora_session::ResultSet &r = s.result;
    StreamResultProgress &p = s.stream_result;
    if (!result_follows(s)) {
        r.tokens.clear();
        r.words.clear();
        r.segments.clear();
        r.full_text.clear();
        r.raw_text.clear();
        p = StreamResultProgress{};
        s.stream_kept_tokens = 0;
        s.stream_kept_text = 0;
    }
    if (s.stream_tokens.empty()) {
        r.result_valid = false;
        r.timestamp_kind = VELORA_TIMESTAMPS_NONE;
        return;
    }
    const Tokenizer &tok = m.vocab;
    const double g = m.hparams.frame_ms();
    const bool keep_special = s.stream_params.keep_special_tokens;
    std::vector<int32_t> raw_ids;
    for (size_t i = p.tokens; i < s.stream_tokens.size(); ++i) {
        const TdtToken &t = s.stream_tokens[i];
        raw_ids.push_back(t.token);
        if (!keep_special && is_strippable_special(tok, t.token)) continue;
        r.tokens.push_back(token_entry(tok, t, g));
        p.source.push_back(static_cast<int32_t>(i));
        append_normalized(r.full_text, p.blank_held, r.tokens.back().text);
    }
    r.raw_text += tok.decode(raw_ids);
    p.tokens = s.stream_tokens.size();
    p.text_bytes = r.full_text.size();
    p.raw_bytes = r.raw_text.size();

    // Tokens that end past the received audio are the last ones; a buffered stream clamps them, and
    // they are timed again as more audio arrives.
    const int64_t limit = received_ms(s);
    size_t first_past = r.tokens.size();
    for (size_t i = p.clamp_from; i < r.tokens.size(); ++i) {
        velora_session::TokenEntry &e = r.tokens[i];
        const TdtToken &t = s.stream_tokens[static_cast<size_t>(p.source[i])];
        e.t0_ms = static_cast<int64_t>(std::llround(g * t.frame));
        e.t1_ms = static_cast<int64_t>(std::llround(g * (t.frame + t.duration)));
        if (e.t1_ms > limit && first_past == r.tokens.size()) first_past = i;
        if (s.buffered.active) {
            e.t1_ms = std::min(e.t1_ms, limit);
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
    }
    p.clamp_from = first_past;
    r.result_valid = true;
    r.timestamp_kind = VELORA_TIMESTAMPS_TOKEN;
}

void finish_streaming_result(ParakeetSession &s, const ParakeetModel &m) {
    if (!s.result.result_valid || s.result.tokens.empty()) return;
    finish_result(s.result, m.vocab, requested_timestamp_kind(m, &s.stream_params), received_ms(s));
    s.stream_kept_tokens = std::min(s.stream_kept_tokens, s.result.tokens.size());
}

} // namespace parakeet
} // namespace velora
