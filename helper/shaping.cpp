// Result shaping.
#include "helper/shaping.h"

#include <cmath>
#include <map>

#include "helper/text.h"

namespace vorn::pure {
namespace {

// Grouping limits.
constexpr double k_max_gap_seconds = 0.8;
// Tested as i - first before word i is added, so a group holds at most 24 words; word 25 opens the
// next one.
constexpr size_t k_max_group_words = 24;
// Measured from the start of the group's first word to the end of the word about to join. A single
// word longer than this still forms a group of its own.
constexpr double k_max_segment_seconds = 12.0;
// A sentence mark closes a group only once the group is longer than this, so a few short sentences
// in a row stay together.
constexpr double k_sentence_min_seconds = 3.0;
// Merging limits.
constexpr size_t k_fragment_max_words = 2;
// Merging compares only this gap, the word count and the speaker. It does not test the grouping
// limits again, so a merged segment can exceed them slightly.
constexpr double k_fragment_max_gap_seconds = 0.3;
// A word in silence takes a span this close to its midpoint.
constexpr double k_nearest_span_seconds = 1.0;

// Serves both the segment list and the word list, which works because TranscriptSegment and
// TranscriptWord are the same type to the compiler.
template <class Entry>
void append_converted(const std::vector<Entry> &in, double offset, std::vector<TranscriptSegment> &out) {
    for (const auto &e : in) {
        const std::string_view text = text::trim(e.text);
        if (text.empty()) continue;
        // With an offset of 30.0, a t0_ms of 1250 becomes 31.25 seconds. The trimmed view points
        // into the entry, so its text is copied here.
        out.push_back(TranscriptSegment{offset + static_cast<double>(e.t0_ms) / 1000.0,
                                        offset + static_cast<double>(e.t1_ms) / 1000.0, std::string(text),
                                        std::nullopt});
    }
}

// Looks at the last byte only, so a closing quote after the mark makes this false.
bool ends_sentence(const std::string &text) {
    if (text.empty()) return false;
    const char last = text.back();
    return last == '.' || last == '?' || last == '!';
}

// Joins the words of the half-open range [first, end), which must not be empty. The first word's
// speaker stands for the whole group because a change of speaker closes a group.
TranscriptSegment close_group(const std::vector<TranscriptWord> &words, size_t first, size_t end) {
    TranscriptSegment s;
    s.start = words[first].start;
    s.end = words[end - 1].end;
    s.speaker = words[first].speaker;
    for (size_t i = first; i < end; ++i) {
        if (i > first) s.text += ' ';
        s.text += words[i].text;
    }
    return s;
}

// Zero inside the span, edges included, otherwise the distance to the nearer edge: 5.0 against a
// span of 5.4 to 7.0 gives 0.4.
double distance_to_span(double m, const SpeakerSpan &span) {
    if (m >= span.start && m <= span.end) return 0.0;
    return std::fmin(std::fabs(m - span.start), std::fabs(m - span.end));
}

} // namespace

// A word from 1.0 to 2.0 and a span from 1.5 to 3.0 share 0.5 seconds; ranges that only touch
// share 0.
double overlap(double start, double end, const SpeakerSpan &span) {
    return std::fmax(0.0, std::fmin(end, span.end) - std::fmax(start, span.start));
}

std::pair<std::vector<TranscriptSegment>, std::vector<TranscriptWord>>
convert(const velora_types::result::Transcript &transcript, double offset_seconds) {
    std::pair<std::vector<TranscriptSegment>, std::vector<TranscriptWord>> out;
    append_converted(transcript.segments, offset_seconds, out.first);
    append_converted(transcript.words, offset_seconds, out.second);
    return out;
}

std::vector<TranscriptSegment> segments_from_words(const std::vector<TranscriptWord> &words) {
    std::vector<TranscriptSegment> segments;
    size_t first = 0;
    // Runs one step past the last word so that the final group is closed too. With no words the
    // loop is never entered.
    for (size_t i = 1; i <= words.size(); ++i) {
        if (i < words.size()) {
            const TranscriptWord &w = words[i], &p = words[i - 1], &f = words[first];
            // Decides whether word i starts a new group. The gap is measured to the previous word,
            // so a word at 4.9 after one ending at 4.0 splits, since 0.9 is above 0.8.
            const bool close = w.speaker != p.speaker || w.start - p.end > k_max_gap_seconds ||
                               i - first >= k_max_group_words || w.end - f.start > k_max_segment_seconds ||
                               (p.end - f.start > k_sentence_min_seconds && ends_sentence(p.text));
            if (!close) continue;
        }
        if (i > first) segments.push_back(close_group(words, first, i));
        first = i;
    }

    // Short fragments join the segment before them.
    size_t k = 1;
    // After a merge k stays put, so the next segment is compared with the grown one. The first
    // segment has nothing before it and is never merged away.
    while (k < segments.size()) {
        TranscriptSegment &r = segments[k - 1];
        const TranscriptSegment &s = segments[k];
        if (text::count_words(s.text) <= k_fragment_max_words && s.start - r.end <= k_fragment_max_gap_seconds &&
            s.speaker == r.speaker) {
            // Text and end time are taken over before the erase, because afterwards s refers to
            // the following segment or to none.
            r.text += ' ';
            r.text += s.text;
            r.end = s.end;
            segments.erase(segments.begin() + static_cast<ptrdiff_t>(k));
        } else {
            ++k;
        }
    }
    return segments;
}

void assign_speakers_to_words(std::vector<TranscriptWord> &words, const std::vector<SpeakerSpan> &spans) {
    // Speaker for words that match no span: the previous word's speaker, at the beginning that of
    // the earliest span, and 0 without spans.
    uint32_t carried = spans.empty() ? 0 : spans.front().speaker;
    for (auto &w : words) {
        const SpeakerSpan *best = nullptr;
        double best_overlap = 0.0;
        for (const auto &span : spans) {
            const double ov = overlap(w.start, w.end, span);
            // On a tie the later span wins: a word from 1.0 to 2.0 between spans 0.0 to 1.5 and
            // 1.5 to 3.0 goes to the second.
            if (ov > 0.0 && (best == nullptr || ov >= best_overlap)) {
                best = &span;
                best_overlap = ov;
            }
        }
        // Reached by words in silence and also by words of zero length, which overlap nothing even
        // inside a span; their midpoint then has distance 0.
        if (best == nullptr && !spans.empty()) {
            const double m = (w.start + w.end) * 0.5;
            const SpeakerSpan *nearest = nullptr;
            double nearest_distance = 0.0;
            for (const auto &span : spans) {
                const double d = distance_to_span(m, span);
                // The first candidate is taken unless its distance is NaN; after that only a
                // strictly smaller distance replaces it, so the earlier span wins a tie.
                if (nearest == nullptr ? !std::isnan(d) : d < nearest_distance) {
                    nearest = &span;
                    nearest_distance = d;
                }
            }
            if (nearest != nullptr && nearest_distance < k_nearest_span_seconds) best = nearest;
        }
        const uint32_t speaker = best != nullptr ? best->speaker : carried;
        w.speaker = speaker;
        carried = speaker;
    }
}

void assign_speakers_to_segments(std::vector<TranscriptSegment> &segments, const std::vector<SpeakerSpan> &spans) {
    uint32_t carried = spans.empty() ? 0 : spans.front().speaker;
    for (auto &s : segments) {
        // Overlap is summed per speaker, so spans of 1.0 and 1.5 seconds beat another speaker's
        // single span of 2.0.
        std::map<uint32_t, double> totals;
        for (const auto &span : spans) {
            const double ov = overlap(s.start, s.end, span);
            if (ov > 0.0) totals[span.speaker] += ov;
        }
        uint32_t speaker = carried;
        double best = 0.0;
        for (const auto &[who, total] : totals) {
            // The map runs in ascending speaker number and the test is strict, so a tie goes to
            // the lowest number. With no overlap the carried speaker stays.
            if (total > best) {
                best = total;
                speaker = who;
            }
        }
        s.speaker = speaker;
        carried = speaker;
    }
}

} // namespace vorn::pure
