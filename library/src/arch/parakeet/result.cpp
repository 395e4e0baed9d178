/*
 * Turns the tokens a decoder left in the session into the reported result, and prepares two inputs
 * used earlier in a run: the vocabulary automaton and the one-hot prompt rows.
 * build_result_from_raw_tokens filters the tokens, makes timed entries and decodes the text, then
 * finish_result clamps times, groups words, adds one segment and trims. The order matters, because
 * word and segment times are copied from token entries that the trim may delete. The automaton
 * lives in the session together with the terms it was built from, so a later run with equal terms
 * can reuse it.
 */
#include "arch/parakeet/result.h"

#include <cctype>
#include <cmath>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "common/text/blanks.h"
#include "common/text/phrase_boost.h"
#include "common/text/prompting.h"
#include "common/text/tokenizer.h"
#include "log.h"
#include "result_builder.h"

namespace velora {
namespace parakeet {
namespace {

constexpr float k_term_boost = 3.0f;

// Matches '<', two or three lowercase ASCII letters, '-', two to four letters, '>'. The shortest
// match is seven bytes, as in <en-US>; <zh-Hans> also passes, while <unk> fails at the length test
// and <english-US> at the letter count.
bool is_locale_tag(const std::string &p) {
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    size_t i = 1, n = 0;
    while (i < p.size() && std::islower(static_cast<unsigned char>(p[i])) && p[i] >= 'a' && p[i] <= 'z')
        ++i, ++n;
    if (n < 2 || n > 3 || i >= p.size() || p[i] != '-') return false;
    ++i;
    size_t m = 0;
    // Stopping one short of the end leaves the closing '>' unread, so the last test can require
    // that nothing but it remains.
    while (i < p.size() - 1 && std::isalpha(static_cast<unsigned char>(p[i])))
        ++i, ++m;
    return m >= 2 && m <= 4 && i == p.size() - 1;
}

bool has_unknown(const Tokenizer &tok, const std::vector<int32_t> &ids) {
    for (int32_t id : ids)
        if (tok.is_unknown(id) || id == tok.unknown_id) return true;
    return false;
}

// Halves round away from zero, so 2.5 becomes 3.
int64_t round_ms(double v) { return static_cast<int64_t>(std::llround(v)); }

// The three bytes are the UTF-8 form of U+2581, the SentencePiece mark for a word start.
bool starts_word(const std::string &piece) {
    return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
           static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

} // namespace

bool is_strippable_special(const Tokenizer &tok, int id) {
    if (tok.is_strippable_special(id)) return true;
    return is_locale_tag(tok.token(id));
}

void normalize_transcript_whitespace(std::string &text) { text = text::collapse_space_runs(text); }

// The returned pointer refers to the session's own automaton, so it holds only until a later call
// rebuilds it. CTC runs get none.
const PhraseBoost *vocabulary_boost(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params) {
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty() || m.hparams.head_kind == head_ctc) return nullptr;
    // An automaton with fewer than two nodes does not count as cached: the terms are then encoded
    // again, and their warnings logged again, on the next run.
    if (terms == s.boost_terms && s.boost.nodes.size() >= 2) return &s.boost;
    const Tokenizer &tok = m.vocab;
    std::vector<std::vector<int32_t>> phrases;
    for (const std::string &term : terms) {
        std::vector<int32_t> ids;
        // An encoding failure gives up boosting for the whole run, whereas a term with unknown
        // characters is merely skipped. Neither boost nor boost_terms has been touched yet, so the
        // cached pair still matches.
        if (tok.encode_sentencepiece_bpe(term, ids, 0, -1, true) != VELORA_OK) {
            log_msg(VELORA_LOG_WARNING, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
            return nullptr;
        }
        if (has_unknown(tok, ids)) {
            log_msg(VELORA_LOG_WARNING, "parakeet: vocabulary term '%s' has characters the model cannot write; skipped",
                    term.c_str());
            continue;
        }
        phrases.push_back(ids);
        // The same term with its first letter's case toggled.
        std::string variant = prompting::strip(term);
        // Only a leading ASCII letter can be toggled by the arithmetic below; a term starting with
        // a digit or a multi-byte character keeps its single form.
        if (variant.empty() || !std::isalpha(static_cast<unsigned char>(variant[0])) ||
            static_cast<unsigned char>(variant[0]) >= 0x80)
            continue;
        const char c = variant[0];
        // Both forms get boosted, for example "paris" and "Paris", since they encode to different
        // tokens.
        variant[0] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c - 'A' + 'a');
        std::vector<int32_t> vids;
        // A variant that cannot be encoded is dropped silently, because the term itself is already
        // in the list.
        if (tok.encode_sentencepiece_bpe(variant, vids, 0, -1, true) == VELORA_OK && !has_unknown(tok, vids))
            phrases.push_back(vids);
    }
    s.boost.build(phrases, k_term_boost);
    // Stored only after the build, so that the key describes the automaton now held.
    s.boost_terms = terms;
    return s.boost.nodes.size() >= 2 ? &s.boost : nullptr;
}

// The one for batch b and frame t sits at (b * T + t) * P + id: with P = 4, T = 3, b = 1, t = 2
// and id = 3 that is index 23. Negative dimensions count as zero and give an empty buffer.
bool fill_prompt_one_hot(std::vector<float> &out, int P, int T, int B, const std::vector<int32_t> &ids) {
    out.assign(static_cast<size_t>(std::max(P, 0)) * static_cast<size_t>(std::max(T, 0)) *
                   static_cast<size_t>(std::max(B, 0)),
               0.0f);
    if (ids.empty()) return false;
    for (int b = 0; b < B; ++b) {
        // Batches beyond the id list reuse the first id. A bad id stops the fill, so after false
        // the buffer may be partly written and should not be uploaded.
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        if (id < 0 || id >= P) return false;
        for (int t = 0; t < T; ++t)
            out[(static_cast<size_t>(b) * T + t) * P + id] = 1.0f;
    }
    return true;
}

// With 80 ms frames, a token at frame 10 lasting 2 frames runs from 800 to 960 ms. The word index
// stays -1 until finish_result assigns one.
velora_session::TokenEntry token_entry(const Tokenizer &tok, const TdtToken &t, double frame_ms) {
    velora_session::TokenEntry e;
    e.id = t.token;
    e.text = tok.decode(&t.token, 1);
    e.p = t.confidence;
    e.t0_ms = round_ms(frame_ms * t.frame);
    e.t1_ms = round_ms(frame_ms * (t.frame + t.duration));
    e.segment = 0;
    e.word = -1;
    return e;
}

void finish_result(velora_session::ResultSet &r, const Tokenizer &tok, int32_t kind, int64_t audio_ms) {
    if (r.tokens.empty()) return;
    // Clamping comes first because the words and the segment below copy their times from the
    // tokens.
    clamp_result_times(r, audio_ms);
    r.words.clear();
    r.segments.clear();
    // Closes the half-open token range [first, end), which must not be empty since its first and
    // last tokens supply the times. Each token also gets the index its word is about to take.
    auto close_word = [&](int first, int end) {
        velora_session::WordEntry w;
        for (int i = first; i < end; ++i)
            w.text += r.tokens[static_cast<size_t>(i)].text;
        if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
        w.t0_ms = r.tokens[static_cast<size_t>(first)].t0_ms;
        w.t1_ms = r.tokens[static_cast<size_t>(end - 1)].t1_ms;
        w.segment = 0;
        w.first_token = first;
        w.n_tokens = end - first;
        const int index = static_cast<int>(r.words.size());
        for (int i = first; i < end; ++i)
            r.tokens[static_cast<size_t>(i)].word = index;
        r.words.push_back(std::move(w));
    };
    int first = 0;
    const int n = static_cast<int>(r.tokens.size());
    // The scan starts at 1 because token 0 opens a word whether or not it has the mark. Pieces
    // ▁he, llo, ▁wor, ld close [0, 2) inside the loop and [2, 4) after it.
    for (int i = 1; i < n; ++i) {
        if (!starts_word(tok.token(r.tokens[static_cast<size_t>(i)].id))) continue;
        close_word(first, i);
        first = i;
    }
    close_word(first, n);

    velora_session::SegmentEntry seg;
    seg.text = r.full_text;
    seg.t0_ms = r.tokens.front().t0_ms;
    seg.t1_ms = r.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(r.words.size());
    seg.first_token = 0;
    seg.n_tokens = n;
    seg.speaker = 0;
    r.segments.push_back(std::move(seg));

    // Trimming has to come last: everything above reads the token entries that it may clear.
    trim_to_timestamp_kind(r, kind);
    r.timestamp_kind = kind;
    r.result_valid = true;
}

int32_t requested_timestamp_kind(const ParakeetModel &m, const velora_run_params *params) {
    const int32_t k = params != nullptr ? params->timestamps : VELORA_TIMESTAMPS_AUTO;
    return k == VELORA_TIMESTAMPS_AUTO ? m.caps.timestamp_kind : k;
}

void build_result_from_raw_tokens(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params,
                                  int64_t audio_ms) {
    const Tokenizer &tok = m.vocab;
    const double x = m.hparams.frame_ms();
    const bool keep_special = params != nullptr && params->keep_special_tokens;
    std::vector<int32_t> kept_ids, raw_ids;
    for (const TdtToken &t : s.raw_tokens) {
        // The raw text keeps each decoded token, including those filtered from the entries and the
        // full text.
        raw_ids.push_back(t.token);
        if (!keep_special && is_strippable_special(tok, t.token)) continue;
        s.result.tokens.push_back(token_entry(tok, t, x));
        kept_ids.push_back(t.token);
    }
    // If filtering leaves nothing, the texts are not set either and the result is not marked valid
    // here.
    if (s.result.tokens.empty()) return;
    s.result.full_text = tok.decode(kept_ids);
    normalize_transcript_whitespace(s.result.full_text);
    s.result.raw_text = tok.decode(raw_ids);
    finish_result(s.result, tok, requested_timestamp_kind(m, params), audio_ms);
}

// Besides clearing lists, this zeroes the index ranges that pointed into them, so that no word or
// segment refers to removed entries. The segment text survives in each case.
void trim_to_timestamp_kind(velora_session::ResultSet &r, int32_t kind) {
    if (kind == VELORA_TIMESTAMPS_WORD) {
        r.tokens.clear();
        for (auto &w : r.words)
            w.first_token = w.n_tokens = 0;
        for (auto &s : r.segments)
            s.first_token = s.n_tokens = 0;
    } else if (kind == VELORA_TIMESTAMPS_SEGMENT) {
        r.tokens.clear();
        r.words.clear();
        for (auto &s : r.segments)
            s.first_word = s.n_words = s.first_token = s.n_tokens = 0;
    } else if (kind == VELORA_TIMESTAMPS_NONE) {
        r.tokens.clear();
        r.words.clear();
        for (auto &s : r.segments) {
            s.t0_ms = s.t1_ms = 0;
            s.first_word = s.n_words = s.first_token = s.n_tokens = 0;
        }
    }
}

} // namespace parakeet
} // namespace velora
