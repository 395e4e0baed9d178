// Greedy CTC decoding of the encoder's logits and the untimed result.
#include <string>

#include "arch/granite5_ctc/run.h"
#include "common/ctc/ctc_greedy.h"
#include "common/text/blanks.h"
#include "debug_dump.h"
#include "phase_timer.h"

namespace velora {
namespace granite5_ctc {
// `out` is cleared before the arguments are checked, so null logits or an empty shape yield no
// tokens rather than those of an earlier call.
void ctc_greedy_collapse(const float *logits, int n_frames, int vocab, int blank_id, std::vector<CtcToken> &out) {
    out.clear();
    if (logits == nullptr || n_frames <= 0 || vocab <= 0) return;
    ctc::GreedyOptions o;
    o.blank = blank_id;
    o.log_softmax = false; // the logits stay as they are; the confidence is the softmax of the chosen class
    o.confidences = true;
    std::vector<ctc::Emission> emitted;
    // Without log_softmax the collapse only reads the scores.
    ctc::greedy_collapse(const_cast<float *>(logits), n_frames, vocab, o, emitted);
    for (const ctc::Emission &e : emitted)
        out.push_back({e.token, e.confidence, e.frame});
}

// A blank is only remembered, and written as one space when the next non-blank character arrives.
// Blanks before the first character are never remembered and trailing ones never written, so "  a
// b " becomes "a b".
std::string collapse_whitespace(const std::string &raw) {
    std::string out;
    bool pending = false;
    for (char c : raw) {
        if (text::is_blank(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out.push_back(' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

// Without tokens the result stays as clear_result left it, apart from the timestamp kind, and
// result_valid is not set here.
void build_result(Granite5CtcSession &s, const Tokenizer &vocab, const std::vector<CtcToken> &tokens,
                  int64_t duration_ms) {
    s.clear_result();
    velora_session::ResultSet &r = s.result;
    r.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    if (tokens.empty()) return;
    std::vector<int32_t> ids;
    for (const CtcToken &t : tokens) {
        velora_session::TokenEntry e;
        e.id = t.id;
        // Each token is also decoded alone for its own entry; the full text comes from decoding
        // all ids in one call, not from joining these pieces.
        e.text = vocab.decode(&t.id, 1);
        e.p = t.p;
        r.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    r.raw_text = vocab.decode(ids);
    r.full_text = collapse_whitespace(r.raw_text);
    velora_session::SegmentEntry seg;
    seg.text = r.full_text;
    // The single segment spans the whole clip, and a negative duration is held at 0.
    seg.t1_ms = duration_ms > 0 ? duration_ms : 0;
    seg.n_tokens = static_cast<int32_t>(r.tokens.size());
    r.segments.push_back(std::move(seg));
    r.result_valid = true;
}

// A negative `item` means a single run; otherwise the index goes into the dump name, so that batch
// items do not share one. The timer starts after the dump, which keeps its cost out of decode_us.
void decode_and_populate(Granite5CtcSession &s, const Granite5CtcModel &m, const float *logits, int n_frames, int vocab,
                         int64_t duration_ms, int item) {
    if (debug::enabled() && logits != nullptr && n_frames > 0) {
        const std::string name = item < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(item);
        const int64_t shape[2] = {n_frames, vocab};
        debug::dump_host_f32(name.c_str(), logits, int64_t{n_frames} * vocab, shape, 2, "decoder.ctc_logits");
    }
    const int64_t t0 = now_us();
    std::vector<CtcToken> tokens;
    ctc_greedy_collapse(logits, n_frames, vocab, m.hparams.blank_id, tokens);
    build_result(s, m.vocab, tokens, duration_ms);
    s.decode_us = us_since(t0);
}

// Multiplies before dividing to keep the milliseconds: 24000 samples at 16000 Hz give 1500. A rate
// of zero or less gives 0.
int64_t duration_ms(const Granite5CtcHParams &hp, int64_t n_samples) {
    return hp.frontend.sample_rate > 0 ? n_samples * 1000 / hp.frontend.sample_rate : 0;
}

} // namespace granite5_ctc
} // namespace velora
