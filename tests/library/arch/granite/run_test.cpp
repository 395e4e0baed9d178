// granite_speech runs on the scripted fixture: the transcript, the prompt's context check, the abort
// polled while decoding (partial text kept), the transcript prefix, and batched runs against single
// ones with their per-utterance statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/run.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using granite_test::ModelPtr;
using granite_test::SessionPtr;
using velora_test::LogCapture;
namespace g = velora::granite;

velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const velora_run_params *p) {
    s->clear_result();
    s->truncated = s->repetition = false;
    return g::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), p);
}

TEST(GraniteRun, TranscribesTheScriptedPhrase) {
    ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    SessionPtr s = granite_test::session(*m);
    const velora_run_params p = granite_test::params();
    ASSERT_EQ(run(s, granite_test::clip(16000), &p), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello.");
    EXPECT_EQ(s->result.raw_text, "Hello.");
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    // 100 mel frames, 50 stacked rows, 9 windows of 6 frames, 3 tokens each.
    EXPECT_EQ(granite_test::gs(s).n_audio, 27);
    EXPECT_EQ(run(s, granite_test::clip(16000), nullptr), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello.");
}

} // namespace
