// granite_speech_nar runs end to end on the scripted fixture: the draft is corrected by the decoder's
// pass, the session keeps the stage outputs, and the statuses of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite_nar/run.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using granite_nar_test::ModelPtr;
using granite_nar_test::SessionPtr;
using velora_test::GraniteNarFixture;
using velora_test::GraniteNarProfile;
using velora_test::LogCapture;
namespace gn = velora::granite_nar;

TEST(GraniteNarRun, ScriptedFixtureSaysHello) {
    ModelPtr m = granite_nar_test::hello();
    ASSERT_NE(m, nullptr);
    SessionPtr s = granite_nar_test::session(*m);
    ASSERT_NE(s, nullptr);
    const std::vector<float> pcm = granite_nar_test::clip(16000);
    const velora_run_params p = granite_nar_test::params();
    ASSERT_EQ(gn::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello");
    EXPECT_EQ(s->result.raw_text, "Hello");
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

} // namespace
