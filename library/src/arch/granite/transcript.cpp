/*
 * Turns the decoder's text into the final result: timed words, speaker turns or one plain segment.
 * finalize_granite_result picks the form from the run parameters, trying word tags first, then
 * speaker markers, and falls back to the plain text when the requested markup is not found. Both
 * parsers scan the text once from left to right and keep a malformed tag or marker as ordinary
 * text. They append to or replace the vectors of the result passed in, so the order of the
 * attempts matters.
 */
#include "arch/granite/transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/granite/prompt.h"
#include "common/text/blanks.h"
#include "common/text/digit_run.h"

namespace velora {
namespace granite {
namespace {

// Larger tag values are text: value x 10 ms plus 10 s per restart stays far inside 64 bits.
constexpr int64_t k_max_tag_value = int64_t{1} << 58;

size_t skip_blanks(const std::string &s, size_t p) {
    while (p < s.size() && text::is_blank(s[p]))
        ++p;
    return p;
}

// A complete "[T: value ]" tag at p: its value and the position after ']'. Digit runs too long for
// the value are not a tag.
bool read_tag(const std::string &s, size_t p, int64_t &value, size_t &after) {
    // Blanks are allowed around the digits, so "[T: 50 ]" reads as 50. The outputs are written
    // only on success.
    if (s.compare(p, 3, "[T:") != 0) return false;
    const text::DigitRun run = text::scan_digit_run(s, skip_blanks(s, p + 3), k_max_tag_value);
    if (!run.fits) return false;
    const size_t close = skip_blanks(s, run.end);
    if (close >= s.size() || s[close] != ']') return false;
    value = run.value;
    after = close + 1;
    return true;
}

// A complete "[Speaker N]" marker at p (N from 1 to 2147483647) and the position after ']'.
bool read_marker(const std::string &s, size_t p, int32_t &speaker, size_t &after) {
    // The marker's fixed part is 9 characters, so at least one more must follow. Number 0 is
    // rejected because speaker 0 stands for text before the first marker.
    if (s.size() - p < 10 || s.compare(p, 9, "[Speaker ") != 0) return false;
    const text::DigitRun run = text::scan_digit_run(s, p + 9, std::numeric_limits<int32_t>::max());
    if (!run.fits || run.value == 0 || run.end >= s.size() || s[run.end] != ']') return false;
    speaker = static_cast<int32_t>(run.value);
    after = run.end + 1;
    return true;
}

} // namespace

std::string parse_granite_word_timestamps(const std::string &text, int64_t duration_ms,
                                          std::vector<velora_session::WordEntry> &words,
                                          std::vector<velora_session::SegmentEntry> &segments) {
    // A tag closes the text before it: "hello [T:50] world [T:120]" gives hello from 0 to 500 ms
    // and world from 500 to 1200 ms.
    std::string pending;
    int64_t prev_value = -1, wraps = 0, prev_end = 0;
    auto emit = [&](int64_t t1) {
        const std::string w = text::trim_blanks(pending);
        // A lone "_" yields no word, but its tag still moves prev_end, which leaves a gap: in "a
        // [T:50] _ [T:80] b [T:120]" the word b starts at 800 ms.
        if (!w.empty() && w != "_") {
            velora_session::WordEntry e;
            e.text = w;
            e.t0_ms = prev_end;
            e.t1_ms = t1;
            words.push_back(e);
        }
        pending.clear();
    };
    size_t p = 0;
    while (p < text.size()) {
        int64_t value = 0;
        size_t after = 0;
        if (text[p] == '[' && read_tag(text, p, value, after)) {
            // A value below the previous one means the count has restarted, which adds 10 s: 950
            // followed by 20 gives 9500 ms, then 10200 ms. Equal values do not count as a restart.
            if (prev_value >= 0 && value < prev_value) ++wraps;
            const int64_t end = value * 10 + wraps * 10000;
            emit(end);
            prev_end = end;
            prev_value = value;
            p = after;
            continue;
        }
        pending += text[p++];
    }
    // Text after the last tag runs to the end of the audio, or to prev_end if that is later, so a
    // word never ends before it starts.
    emit(std::max(prev_end, duration_ms));
    std::string joined;
    // The text and the segment cover the whole vector, so `words` is expected to be empty on
    // entry.
    for (const auto &w : words)
        joined += (joined.empty() ? "" : " ") + w.text;
    if (!words.empty()) {
        velora_session::SegmentEntry s;
        s.text = joined;
        s.t0_ms = words.front().t0_ms;
        s.t1_ms = words.back().t1_ms;
        s.n_words = static_cast<int32_t>(words.size());
        segments.push_back(s);
    }
    return joined;
}

bool split_speaker_turns(const std::string &text, std::vector<velora_session::SegmentEntry> &segments,
                         std::vector<SpeakerSegmentEntry> &speakers, std::string &full_text) {
    struct Turn {
        int32_t speaker = 0;
        std::string text;
    };
    // The first turn has speaker 0 and collects any text before the first marker.
    std::vector<Turn> turns(1);
    bool seen = false;
    size_t p = 0;
    while (p < text.size()) {
        int32_t speaker = 0;
        size_t after = 0;
        if (text[p] == '[' && read_marker(text, p, speaker, after)) {
            p = after;
            // One colon and one space after the marker are dropped, so "[Speaker 1]: yes" gives
            // "yes".
            if (p < text.size() && text[p] == ':') ++p;
            if (p < text.size() && text[p] == ' ') ++p;
            turns.push_back({speaker, ""});
            seen = true;
            continue;
        }
        turns.back().text += text[p++];
    }
    // Without a marker the outputs are left untouched and the caller falls back to the plain form.
    if (!seen) return false;
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const Turn &t : turns) {
        const std::string s = text::trim_blanks(t.text);
        // A marked turn is kept even without text, while a blank opening turn is dropped. "Hi
        // [Speaker 1]: yes" gives two segments, for speakers 0 and 1, but one speaker entry.
        if (t.speaker != 0 || !s.empty()) {
            velora_session::SegmentEntry e;
            e.text = s;
            e.speaker = t.speaker;
            segments.push_back(e);
            if (!full_text.empty() && !s.empty()) full_text += ' ';
            full_text += s;
        }
        if (t.speaker > 0) speakers.push_back({0, 0, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

void finalize_granite_result(const GraniteModel &m, const velora_run_params *params, const std::string &text,
                             int64_t duration_ms, Result &out) {
    out.raw_text = text;
    if (word_timestamps_requested(m, params)) {
        out.full_text = parse_granite_word_timestamps(text, duration_ms, out.words, out.segments);
        // If no word came out, the function goes on and the text set here is replaced below.
        if (!out.words.empty()) {
            out.timestamp_kind = VELORA_TIMESTAMPS_WORD;
            return;
        }
    }
    out.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    if (diarize_requested(m, params) && split_speaker_turns(text, out.segments, out.speaker_segments, out.full_text))
        return;
    out.full_text = text;
    out.segments.clear();
    velora_session::SegmentEntry s;
    s.text = text;
    s.t1_ms = duration_ms;
    out.segments.push_back(s);
}

} // namespace granite
} // namespace velora
