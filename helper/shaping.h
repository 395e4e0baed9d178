// Result shaping: pure functions from the library's transcripts to what the application is sent.
#pragma once

#include <utility>
#include <vector>

#include "helper/bindings/types.h"
#include "helper/protocol.h"

namespace vorn::pure {

// Segments and words on the recording's time line: texts trimmed of white space (entries that end
// up empty are dropped), times offset + milliseconds / 1000, no speaker.
std::pair<std::vector<TranscriptSegment>, std::vector<TranscriptWord>>
convert(const velora_types::result::Transcript &transcript, double offset_seconds);

// Regroups words into readable segments; an empty list gives no segments.
std::vector<TranscriptSegment> segments_from_words(const std::vector<TranscriptWord> &words);

// Gives every word a speaker from the spans (sorted by start).
void assign_speakers_to_words(std::vector<TranscriptWord> &words, const std::vector<SpeakerSpan> &spans);

// Gives every segment the speaker with the most overlap.
void assign_speakers_to_segments(std::vector<TranscriptSegment> &segments, const std::vector<SpeakerSpan> &spans);

// max(0, min(end, span end) - max(start, span start)); a NaN operand of min or max yields the other.
double overlap(double start, double end, const SpeakerSpan &span);

} // namespace vorn::pure
