/*
 * Turns decoded tokens, texts and times into the fields of a ResultSet. Two fillers decode a token
 * list into raw and full text; one adds a single segment without times, the other a timed row per
 * token. Separate helpers cap times at the recording's length, and no state is kept between calls.
 */
#include "result_builder.h"

#include <algorithm>
#include <utility>

namespace velora {

// `segments` keeps its size but its entries are moved from. A segment wholly past the end is kept
// with zero length rather than dropped.
void append_clamped_segments(std::vector<velora_session::SegmentEntry> &out,
                             std::vector<velora_session::SegmentEntry> &segments, int64_t length_ms) {
    for (velora_session::SegmentEntry &seg : segments) {
        seg.t0_ms = std::min(seg.t0_ms, length_ms);
        seg.t1_ms = std::min(seg.t1_ms, length_ms);
        out.push_back(std::move(seg));
    }
}

namespace {

template <class Entry> void clamp_times(std::vector<Entry> &entries, int64_t length_ms) {
    for (Entry &e : entries) {
        // The end is capped first because the start is then held to the capped end: with a length
        // of 1000, 1200-1500 becomes 1000-1000.
        e.t1_ms = std::min(e.t1_ms, length_ms);
        e.t0_ms = std::min(e.t0_ms, e.t1_ms);
    }
}

} // namespace

void clamp_result_times(velora_session::ResultSet &r, int64_t length_ms) {
    clamp_times(r.tokens, length_ms);
    clamp_times(r.words, length_ms);
    clamp_times(r.segments, length_ms);
}

int32_t finish_segments(std::vector<velora_session::SegmentEntry> &segments, const std::string &full_text, bool timed) {
    if (timed) return VELORA_TIMESTAMPS_SEGMENT;
    velora_session::SegmentEntry seg;
    seg.text = full_text;
    segments.push_back(std::move(seg));
    return VELORA_TIMESTAMPS_NONE;
}

void fill_untimed_result(velora_session::ResultSet &r, const Tokenizer &vocab, const std::vector<int32_t> &tokens) {
    if (tokens.empty()) return;
    std::string text = vocab.decode(tokens);
    r.raw_text = text;
    // raw_text was stored before this, so it keeps the blank.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    velora_session::SegmentEntry seg;
    seg.text = text;
    r.segments.push_back(seg);
    r.full_text = text;
    r.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    r.result_valid = true;
}

void fill_frame_timed_result(velora_session::ResultSet &r, const Tokenizer &vocab, const std::vector<int32_t> &tokens,
                             const std::vector<int32_t> &frames, int64_t frame_ms) {
    const std::string text = vocab.decode(tokens);
    r.raw_text = text;
    r.full_text = !text.empty() && text[0] == ' ' ? text.substr(1) : text;
    r.result_valid = true;
    r.timestamp_kind = VELORA_TIMESTAMPS_TOKEN;
    r.tokens.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
        velora_session::TokenEntry e;
        e.id = tokens[i];
        e.text = vocab.token(tokens[i]);
        e.p = 0.0f;
        // `frames` needs at least one entry per token. Frame 12 at 80 ms per frame gives 960 to
        // 1040.
        e.t0_ms = static_cast<int64_t>(frames[i]) * frame_ms;
        e.t1_ms = e.t0_ms + frame_ms;
        r.tokens.push_back(std::move(e));
    }
}

} // namespace velora
