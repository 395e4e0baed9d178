#include "arch/moss/transcript.h"

#include <cmath>
#include <limits>

#include "arch/moss/moss_model.h"
#include "common/text/blanks.h"
#include "common/text/digit_run.h"

namespace velora {
namespace moss {
namespace {

constexpr int64_t k_unknown = -1;
// A seconds value above this takes no further digit (the run is text).
constexpr int64_t k_max_seconds = 922337203685477579;

struct Turn {
    int64_t start = k_unknown;
    int64_t end = k_unknown;
    int32_t speaker = 0;
    std::string text;
};

// "[S" digits "]" at p with a number 1 .. 2^31 - 1; `end` after "]".
bool try_speaker(const std::string &text, size_t p, int32_t &speaker, size_t &end) {
    if (p + 1 >= text.size() || text[p] != '[' || text[p + 1] != 'S') return false;
    const text::DigitRun run = text::scan_digit_run(text, p + 2, 2147483647);
    if (!run.fits || run.value < 1 || run.end >= text.size() || text[run.end] != ']') return false;
    speaker = static_cast<int32_t>(run.value);
    end = run.end + 1;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unknown starts from the turn before, unknown ends from the turn after (the audio's end for the
// last), and no end below its start.
void fill_times(std::vector<Turn> &turns, int64_t audio_ms) {
    if (turns.front().start < 0) turns.front().start = 0;
    for (size_t i = 1; i < turns.size(); ++i) {
        if (turns[i].start != k_unknown) continue;
        const Turn &prev = turns[i - 1];
        turns[i].start = prev.end != k_unknown ? prev.end : std::max<int64_t>(prev.start, 0);
    }
    for (size_t i = turns.size(); i-- > 0;) {
        Turn &t = turns[i];
        if (t.end == k_unknown) t.end = i + 1 < turns.size() ? turns[i + 1].start : audio_ms;
        if (t.end < t.start) t.end = t.start;
    }
}

} // namespace

bool try_time(const std::string &text, size_t pos, int64_t &ms, size_t &end) {
    if (pos + 1 >= text.size() || text[pos] != '[' || !is_digit(text[pos + 1])) return false;
    const text::DigitRun whole = text::scan_digit_run(text, pos + 1, k_max_seconds * 10 + 9);
    if (!whole.fits) return false;
    const int64_t seconds = whole.value;
    size_t p = whole.end;
    int64_t frac = 0, round = 0;
    int digits = 0;
    if (p < text.size() && text[p] == '.') {
        ++p;
        if (p >= text.size() || !is_digit(text[p])) return false;
        for (; p < text.size() && is_digit(text[p]); ++p, ++digits) {
            if (digits < 3)
                frac = frac * 10 + (text[p] - '0');
            else if (digits == 3 && text[p] >= '5')
                round = 1;
        }
    }
    if (p >= text.size() || text[p] != ']') return false;
    for (int k = std::min(digits, 3); k < 3; ++k)
        frac *= 10;
    if ((std::numeric_limits<int64_t>::max() - 1 - frac) / 1000 < seconds) return false;
    ms = seconds * 1000 + frac + round;
    end = p + 1;
    return true;
}

std::string trimmed(const std::string &s) { return text::trim_blanks(s); }

bool parse_diarized_transcript(const std::string &text, int64_t audio_ms,
                               std::vector<velora_session::SegmentEntry> &segments,
                               std::vector<SpeakerSegmentEntry> &speakers, std::string &full_text) {
    std::vector<Turn> turns;
    Turn cur;
    bool in_turn = false;
    std::string preamble;
    auto close = [&](int64_t end) {
        cur.end = end;
        turns.push_back(cur);
        cur = Turn{};
    };
    auto open = [&](int64_t start, int32_t speaker) {
        cur = Turn{};
        cur.start = start;
        cur.speaker = speaker;
        in_turn = true;
    };
    size_t pos = 0;
    while (pos < text.size()) {
        std::string &dest = in_turn ? cur.text : preamble;
        int64_t t1 = 0, t2 = 0;
        size_t e1 = 0, e2 = 0, es = 0;
        int32_t n = 0;
        if (text[pos] != '[') {
            dest += text[pos++];
        } else if (try_time(text, pos, t1, e1)) {
            if (try_speaker(text, e1, n, es)) {
                if (in_turn) close(t1);
                open(t1, n);
                pos = es;
            } else if (try_time(text, e1, t2, e2) && try_speaker(text, e2, n, es)) {
                if (in_turn) {
                    close(t1);
                    open(t2, n);
                    pos = es;
                } else {
                    preamble.append(text, pos, e1 - pos);
                    pos = e1;
                }
            } else if (e1 == text.size() && in_turn) {
                close(t1);
                in_turn = false;
                pos = e1;
            } else {
                dest.append(text, pos, e1 - pos);
                pos = e1;
            }
        } else if (try_speaker(text, pos, n, es)) {
            if (in_turn) close(k_unknown);
            open(k_unknown, n);
            pos = es;
        } else {
            dest += text[pos++];
        }
    }
    if (in_turn) close(k_unknown);
    if (turns.empty()) return false;
    fill_times(turns, audio_ms);

    segments.clear();
    speakers.clear();
    full_text.clear();
    const std::string pre = text::trim_blanks(preamble);
    if (!pre.empty()) {
        velora_session::SegmentEntry s;
        s.text = pre;
        s.t0_ms = 0;
        s.t1_ms = turns.front().start;
        segments.push_back(s);
        full_text = pre;
    }
    for (const Turn &t : turns) {
        velora_session::SegmentEntry s;
        s.text = text::trim_blanks(t.text);
        s.t0_ms = t.start;
        s.t1_ms = t.end;
        s.speaker = t.speaker;
        segments.push_back(s);
        speakers.push_back({t.start, t.end, t.speaker, std::nanf("")});
        if (!s.text.empty()) {
            if (!full_text.empty()) full_text += ' ';
            full_text += s.text;
        }
    }
    return true;
}

void apply_result_policy(const velora_run_params *params, std::vector<velora_session::SegmentEntry> &segments,
                         std::vector<SpeakerSegmentEntry> &speakers) {
    const bool no_times = params == nullptr || params->timestamps == VELORA_TIMESTAMPS_NONE;
    if (params != nullptr && params->diarize == VELORA_CONTROL_ON) {
        if (!no_times) return;
        for (auto &s : segments)
            s.t0_ms = s.t1_ms = 0;
        for (auto &s : speakers)
            s.start_ms = s.end_ms = 0;
        return;
    }
    speakers.clear();
    for (auto &s : segments) {
        s.speaker = 0;
        if (no_times) s.t0_ms = s.t1_ms = 0;
    }
}

velora_timestamp_kind returned_timestamp_kind(const velora_run_params *params) {
    if (params == nullptr || params->timestamps == VELORA_TIMESTAMPS_NONE) return VELORA_TIMESTAMPS_NONE;
    return VELORA_TIMESTAMPS_SEGMENT;
}

void install_transcript(velora_session::ResultSet &out, const velora_run_params *params, const std::string &text,
                        int64_t audio_ms) {
    out.raw_text = text;
    if (parse_diarized_transcript(text, audio_ms, out.segments, out.speaker_segments, out.full_text)) {
        apply_result_policy(params, out.segments, out.speaker_segments);
        out.timestamp_kind = returned_timestamp_kind(params);
        return;
    }
    out.full_text = text;
    out.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    out.segments.clear();
    out.speaker_segments.clear();
    velora_session::SegmentEntry s;
    s.text = text;
    s.t0_ms = 0;
    s.t1_ms = audio_ms;
    out.segments.push_back(s);
}

void finalize_utterance(velora_session::ResultSet &out, const MossModel &m, const velora_run_params *params,
                        std::vector<int32_t> tokens, int samples) {
    out = velora_session::ResultSet{};
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens);
    const int32_t rate = m.hparams.frontend.sample_rate;
    const int64_t audio_ms = rate > 0 ? int64_t{samples} * 1000 / rate : 0;
    install_transcript(out, params, text, audio_ms);
    out.result_valid = true;
    out.status = VELORA_OK;
}

} // namespace moss
} // namespace velora
