// The moss answer as a result: time markers "[12.5]" and speaker markers "[S2]" in the decoded text
// turned into segments with times and speaker numbers, speaker spans and the full text, then trimmed
// to what the run asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session.h"
#include "velora.h"

namespace velora {
namespace moss {

class MossModel;

// One time marker "[" digits ["." digits] "]" at pos, in ms (three fraction digits, the fourth
// rounding); `end` is the index after "]". False for anything else, or a value past the 64-bit range.
bool try_time(const std::string &text, size_t pos, int64_t &ms, size_t &end);

// Without leading and trailing blanks, tabs, line feeds and carriage returns.
std::string trimmed(const std::string &s);

// True when at least one speaker turn was found; only then are the outputs replaced.
bool parse_diarized_transcript(const std::string &text, int64_t audio_ms,
                               std::vector<velora_session::SegmentEntry> &segments,
                               std::vector<SpeakerSegmentEntry> &speakers, std::string &full_text);

// Drops the speaker data unless diarization was asked for, and the times when no timestamps were.
void apply_result_policy(const velora_run_params *params, std::vector<velora_session::SegmentEntry> &segments,
                         std::vector<SpeakerSegmentEntry> &speakers);

// None for NULL params or timestamps none, otherwise segment.
velora_timestamp_kind returned_timestamp_kind(const velora_run_params *params);

// Fills `out` from the decoded text (the raw text kept as decoded).
void install_transcript(velora_session::ResultSet &out, const velora_run_params *params, const std::string &text,
                        int64_t audio_ms);

// One batched utterance's result: one trailing end token dropped, the rest decoded and installed;
// valid with status 0.
void finalize_utterance(velora_session::ResultSet &out, const MossModel &m, const velora_run_params *params,
                        std::vector<int32_t> tokens, int samples);

} // namespace moss
} // namespace velora
