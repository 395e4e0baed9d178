// Shaping granite_speech output into result entries: word-timestamp tags ("word [T:45]", the end in
// centiseconds), speaker turns ("[Speaker 2]: ..."), or one plain segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/granite_model.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace granite {

using Result = velora_session::ResultSet;

// Fills `out` (cleared by the caller) from the decoded text of one utterance.
void finalize_granite_result(const GraniteModel &m, const velora_run_params *params, const std::string &text,
                             int64_t duration_ms, Result &out);

// Words ended by their tags; returns the text with the tags removed. A tag value that goes back is
// read as the counter restarting after 10 s.
std::string parse_granite_word_timestamps(const std::string &text, int64_t duration_ms,
                                          std::vector<velora_session::WordEntry> &words,
                                          std::vector<velora_session::SegmentEntry> &segments);

// Turns opened by speaker markers; false (outputs untouched) when the text holds none.
bool split_speaker_turns(const std::string &text, std::vector<velora_session::SegmentEntry> &segments,
                         std::vector<SpeakerSegmentEntry> &speakers, std::string &full_text);

} // namespace granite
} // namespace velora
