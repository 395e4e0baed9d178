// The speaker segments a diarization run leaves on its session, read through the library's entries.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora_test {

// The run left one segment: speaker `speaker` from `start_ms` to `end_ms`.
void expect_one_speaker_segment(const velora_diarize_session *s, int32_t speaker, int64_t start_ms, int64_t end_ms);

} // namespace velora_test
