/*
 * Turns the tokens decoded for one window into timed segments and tells the caller how far to
 * advance. Adjacent timestamp pairs mark where one segment closes and the next opens, and the
 * token list is cut there. Alongside the text segments it returns the token slices and the number
 * of tokens consumed, so an unfinished tail can be left out. A separate helper renders ids as raw
 * text with visible time stamps.
 */
#include "arch/whisper/segments.h"

#include <cstdio>

#include "common/text/tokenizer.h"

namespace velora {
namespace whisper {

std::string trim_blanks(const std::string &text) {
    const char *blanks = " \t\n\r";
    const size_t a = text.find_first_not_of(blanks);
    if (a == std::string::npos) return std::string();
    const size_t b = text.find_last_not_of(blanks);
    return text.substr(a, b - a + 1);
}

std::string segment_text(const std::vector<int32_t> &tokens, size_t a, size_t b, const Tokenizer &tokenizer,
                         int32_t ts_begin, int32_t V) {
    std::vector<int32_t> text;
    for (size_t i = a; i < b && i < tokens.size(); ++i) {
        const int32_t id = tokens[i];
        const bool ts = id >= ts_begin && id < V;
        // The unsigned cast turns a negative id into a huge value, so one comparison drops both
        // negative ids and those above the last text id.
        if (static_cast<uint32_t>(id) <= k_last_text_id && !ts) text.push_back(id);
    }
    return text.empty() ? std::string() : trim_blanks(tokenizer.decode(text));
}

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> &T, const Tokenizer &tokenizer,
                                              int64_t offset_ms, int32_t F, bool timestamps_wanted, int32_t ts_begin,
                                              int32_t V) {
    WhisperSegmentResult r;
    r.seek_advance = F;
    const size_t n = T.size();
    r.n_consumed = n;
    auto is_ts = [&](size_t i) { return T[i] >= ts_begin && T[i] < V; };
    // One timestamp step is 20 ms, or two frames: id ts_begin + 100 lies 2000 ms after the offset.
    auto ts_ms = [&](int32_t id) { return offset_ms + static_cast<int64_t>(id - ts_begin) * 20; };

    std::vector<size_t> points;
    // Each point is the index of the second stamp of a pair, which is the exclusive end of the
    // slice before it.
    for (size_t i = 0; i + 1 < n; ++i)
        if (is_ts(i) && is_ts(i + 1)) points.push_back(i + 1);
    const bool single_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);

    if (points.empty()) {
        if (n == 0) return r;
        // Without a pair the window is one segment. It ends at the last nonzero stamp or, failing
        // that, at the window's end: F = 3000 gives 1500 steps, or 30000 ms.
        int64_t steps = F / 2;
        for (size_t i = n; i-- > 0;)
            if (is_ts(i) && T[i] != ts_begin) {
                steps = T[i] - ts_begin;
                break;
            }
        if (timestamps_wanted) {
            std::string text = segment_text(T, 0, n, tokenizer, ts_begin, V);
            if (!text.empty()) {
                velora_session::SegmentEntry seg;
                seg.text = std::move(text);
                seg.t0_ms = offset_ms;
                seg.t1_ms = offset_ms + steps * 20;
                r.segments.push_back(std::move(seg));
            }
        }
        r.segment_tokens.push_back(T);
        return r;
    }

    // A lone final stamp closes the last segment, so the end of the list becomes a cut. Otherwise
    // the last cut moves one further to take in the pair's second stamp, and tokens after it are
    // left over.
    if (single_ending)
        points.push_back(n);
    else
        points.back() += 1;

    size_t a = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        const size_t b = points[k];
        const bool open_tail = k + 1 == points.size() && !single_ending;
        if (a < b && is_ts(a) && b >= (open_tail ? 2u : 1u)) {
            // The closing stamp sits one place earlier in an open tail, because that slice ends
            // with both stamps of the pair. Stamps 0, text, 100, 100, text give b = 4 and end = 2,
            // so the segment runs from 0 to 2000 ms.
            const size_t end = open_tail ? b - 2 : b - 1;
            if (end >= a && end < n && is_ts(end)) {
                if (timestamps_wanted) {
                    std::string text = segment_text(T, a, b, tokenizer, ts_begin, V);
                    if (!text.empty()) {
                        velora_session::SegmentEntry seg;
                        seg.text = std::move(text);
                        seg.t0_ms = ts_ms(T[a]);
                        seg.t1_ms = T[end] < T[a] ? seg.t0_ms : ts_ms(T[end]);
                        r.segments.push_back(std::move(seg));
                    }
                }
                // Kept even when no text segment was added, so segment_tokens can hold more
                // entries than segments.
                r.segment_tokens.emplace_back(T.begin() + static_cast<std::ptrdiff_t>(a),
                                              T.begin() + static_cast<std::ptrdiff_t>(b));
            }
        }
        a = b;
    }

    if (!single_ending) {
        const size_t b = points.back();
        if (b > 1 && is_ts(b - 2)) {
            // Advances to the last closed segment, at two frames per step: stamp 100 gives 200
            // frames, and the text after the pair is not counted as consumed. With a lone final
            // stamp the full F stands.
            r.seek_advance = (T[b - 2] - ts_begin) * 2;
            if (r.seek_advance > 0) r.n_consumed = b;
        }
    }
    return r;
}

std::string whisper_decode_raw(const Tokenizer &tokenizer, const std::vector<int32_t> &ids, int32_t ts_begin) {
    std::string out;
    std::vector<int32_t> run;
    for (int32_t id : ids) {
        if (id < ts_begin) {
            run.push_back(id);
            continue;
        }
        // Text ids are gathered and decoded together, so the pending run must be flushed before a
        // stamp to keep the order. Id ts_begin + 75 prints as <|1.50|>.
        if (!run.empty()) out += tokenizer.decode(run);
        run.clear();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "<|%.2f|>", static_cast<double>(id - ts_begin) * 0.02);
        out += stamp;
    }
    if (!run.empty()) out += tokenizer.decode(run);
    return out;
}

} // namespace whisper
} // namespace velora
