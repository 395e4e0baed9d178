// voxtral_realtime offline runs: the scripted transcript and its segment, plain against speculative
// decoding, the draft count a run asks for, the padding that lets a few samples run, the clip-length
// checks, the text rules and the abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using namespace voxtral_realtime_test;
using velora_test::LogCapture;
namespace vr = velora::voxtral_realtime;

const VoxtralRealtimeFixture &fixture() {
    static const VoxtralRealtimeFixture fx(VoxtralRealtimeProfile::compact());
    return fx;
}

TEST(VoxtralRealtimeRun, ScriptedFixtureSaysHelloWorld) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    ASSERT_EQ(run(s, clip(16000)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    EXPECT_EQ(s->result.raw_text, " hello world"); // the decoded pieces, outer space kept
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    EXPECT_EQ(s->result.segments[0].text, "hello world");
}

} // namespace
