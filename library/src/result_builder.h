// Small pieces every family uses to fill a result: the library's one sample rate, sample counts in
// milliseconds, times clamped to the recording, and the single segment of an untimed result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/text/tokenizer.h"
#include "session.h"

namespace velora {

// PCM everywhere in the library: mono float samples at this rate.
constexpr int32_t k_sample_rate = 16000;

// The length of `samples` samples in whole milliseconds (rounded down).
constexpr int64_t samples_to_ms(int64_t samples) { return samples * 1000 / k_sample_rate; }

// Moves `segments` to the end of `out` with their start and end times clamped to `length_ms` (a
// padded short clip's window runs past the end of the recording).
void append_clamped_segments(std::vector<velora_session::SegmentEntry> &out,
                             std::vector<velora_session::SegmentEntry> &segments, int64_t length_ms);

// Clamps the end of every token, word and segment of `r` to `length_ms` and every start to its end:
// no text a result reports lies past the audio it was made from.
void clamp_result_times(velora_session::ResultSet &r, int64_t length_ms);

// Finishes the segments of a result: an untimed result gets one segment holding the whole text.
// Returns the timestamp kind the result reports (segment or none).
int32_t finish_segments(std::vector<velora_session::SegmentEntry> &segments, const std::string &full_text, bool timed);

// The text of decoded tokens as an untimed result: the raw text as decoded, one leading blank removed
// for the full text and the single segment (times 0). No tokens leave the result empty and not valid.
void fill_untimed_result(velora_session::ResultSet &r, const Tokenizer &vocab, const std::vector<int32_t> &tokens);

// The text of tokens each read at an encoder frame as a token-timed result: the raw text as decoded,
// one leading blank removed for the full text, and a row per token (probability 0) from its frame
// frames[i] for `frame_ms` milliseconds, in place of the result's tokens. No tokens: a valid empty text.
void fill_frame_timed_result(velora_session::ResultSet &r, const Tokenizer &vocab, const std::vector<int32_t> &tokens,
                             const std::vector<int32_t> &frames, int64_t frame_ms);

} // namespace velora
