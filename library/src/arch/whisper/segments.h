// Cutting a window's tokens into timed segments at timestamp pairs, and the raw text of a run with
// its timestamps spelled out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace velora {

class Tokenizer;

namespace whisper {

// Ids at most this value are text (compared unsigned); a fixed bound of the whisper vocabularies.
constexpr uint32_t k_last_text_id = 50256;

struct WhisperSegmentResult {
    std::vector<velora_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> segment_tokens; // one list per segment, or the whole window
    int32_t seek_advance = 0;                         // mel frames
    // Leading tokens of T that belong to the window's result: all of them, except when the seek
    // advance stops at the last complete timestamp pair, after which the next window decodes again.
    size_t n_consumed = 0;
};

// Segments of the window tokens T (ids in [ts_begin, V) are timestamps, k meaning k x 20 ms after
// offset_ms) and how far the window's decode reached. F is the window's frame count.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> &tokens, const Tokenizer &tokenizer,
                                              int64_t offset_ms, int32_t F, bool timestamps_wanted, int32_t ts_begin,
                                              int32_t V);

// Decoded text of the text ids in [a, b) of `tokens`, cut of blanks, tabs and line ends.
std::string segment_text(const std::vector<int32_t> &tokens, size_t a, size_t b, const Tokenizer &tokenizer,
                         int32_t ts_begin, int32_t V);

// The ids decoded with every timestamp written as "<|seconds|>".
std::string whisper_decode_raw(const Tokenizer &tokenizer, const std::vector<int32_t> &ids, int32_t ts_begin);

// Cuts space, tab, line feed and carriage return from both ends.
std::string trim_blanks(const std::string &text);

} // namespace whisper
} // namespace velora
