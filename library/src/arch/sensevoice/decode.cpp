// Greedy CTC decoding of the sensevoice log-probabilities into the session's result: the language
// tag, tokens, text with or without the control tags, and one untimed segment.
#include <cmath>
#include <string>

#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"
#include "common/ctc/ctc_greedy.h"
#include "phase_timer.h"

namespace velora {
namespace sensevoice {
namespace {

bool automatic(const char *language) {
    return language == nullptr || language[0] == '\0' || std::string(language) == "auto";
}

// The code between "<|" and "|>" of a language tag the model emits, or "" for any other piece.
std::string tagged_language(const Tokenizer &vocab, int32_t id) {
    if (!vocab.is_control(id)) return "";
    std::string piece = vocab.decode(&id, 1);
    if (!piece.empty() && piece[0] == ' ') piece.erase(0, 1);
    if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) return "";
    const std::string code = piece.substr(2, piece.size() - 4);
    for (const char *known : {"zh", "en", "yue", "ja", "ko"})
        if (code == known) return code;
    return "";
}

} // namespace

int64_t duration_ms(const SenseVoiceHParams &hp, int64_t n_samples) {
    return hp.fe.sample_rate > 0 ? n_samples * 1000 / hp.fe.sample_rate : 0;
}

void decode_and_populate(SenseVoiceSession *s, const SenseVoiceModel *m, const velora_run_params *params,
                         const float *log_probs, int frames, int vocab, const char *language, int n_samples) {
    const int64_t t0 = now_us();
    s->ids.clear();
    ctc::GreedyOptions opts;
    opts.blank = 0;
    opts.log_softmax = false;
    opts.confidences = false;
    std::vector<ctc::Emission> emitted;
    // The rows are only read: the options change nothing in place.
    ctc::greedy_collapse(const_cast<float *>(log_probs), frames, vocab, opts, emitted);
    for (const ctc::Emission &e : emitted)
        s->ids.push_back(e.token);
    // All blank: a successful run that holds no result (see ctc_greedy.h).
    if (s->ids.empty()) {
        s->decode_us = us_since(t0);
        return;
    }

    const Tokenizer &tok = m->vocab;
    velora_session::ResultSet &r = s->result;
    if (automatic(language)) r.language = tagged_language(tok, s->ids.front());
    const bool keep = params != nullptr && params->keep_special_tokens;
    std::vector<int32_t> text_ids;
    for (int32_t id : s->ids) {
        velora_session::TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        r.tokens.push_back(std::move(e));
        if (keep || !tok.is_control(id)) text_ids.push_back(id);
    }
    std::string text = tok.decode(text_ids);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);

    velora_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = m->hparams.fe.sample_rate > 0
                    ? static_cast<int64_t>(std::llround(static_cast<double>(n_samples) * 1000.0 /
                                                        static_cast<double>(m->hparams.fe.sample_rate)))
                    : 0;
    seg.n_tokens = static_cast<int32_t>(r.tokens.size());
    r.segments.push_back(std::move(seg));
    r.raw_text = tok.decode(s->ids);
    r.full_text = std::move(text);
    r.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    r.result_valid = true;
    s->decode_us = us_since(t0);
}

} // namespace sensevoice
} // namespace velora
