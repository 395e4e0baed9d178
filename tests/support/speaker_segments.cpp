/*
 * Reads a session's segments through the library and compares the first with the expected values;
 * a failed count or read ends this helper, not the calling test.
 */
#include "support/speaker_segments.h"

#include <gtest/gtest.h>

namespace velora_test {

void expect_one_speaker_segment(const velora_diarize_session *s, int32_t speaker, int64_t start_ms, int64_t end_ms) {
    ASSERT_EQ(velora_diarize_n_segments(s), 1);
    velora_speaker_segment seg;
    velora_speaker_segment_init(&seg);
    ASSERT_EQ(velora_diarize_get_segment(s, 0, &seg), VELORA_OK);
    EXPECT_EQ(seg.speaker, speaker);
    EXPECT_EQ(seg.start_ms, start_ms);
    EXPECT_EQ(seg.end_ms, end_ms);
}

} // namespace velora_test
