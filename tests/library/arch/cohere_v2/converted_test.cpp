// The model file tools/convert makes of the seeded checkpoint (tests/reference/cohere_v2/, written by
// tools/reference/cohere_v2/make_checkpoint.py and converted): it loads with every weight packed as
// the converter orders them, and transcribes through the library interface.
#include <gtest/gtest.h>

#include "harness.h"
#include "support/library_session.h"
#include "support/log_capture.h"
#include "support/reference_case.h"

namespace {

TEST(CohereV2Converted, LoadsPackedAndTranscribes) {
    velora_test::LogCapture log;
    velora_test::LibrarySession ls;
    ASSERT_EQ(ls.open_file(velora_test::reference_file("cohere_v2", "model.gguf")), VELORA_OK);
    EXPECT_TRUE(log.contains("encoder qkv 2/2, gate+up 4/4; decoder qkv 2/2, gate+up 2/2"));
    const auto pcm = cohere_v2_test::clip(16000);
    const velora_status st = velora_run(ls.session, pcm.data(), 16000, nullptr);
    EXPECT_TRUE(st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(velora_n_segments(ls.session), velora_full_text(ls.session)[0] != '\0' ? 1 : 0);
}

} // namespace
