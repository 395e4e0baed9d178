// The cohere run and run-batch hooks: the scripted transcript, the prompt, the token budget, the
// statuses of the context, budget and language checks, KV cache reuse, and batched equal to serial.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cohere/cohere_run.h"
#include "arch/cohere/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using cohere_test::as_cohere;
using cohere_test::clip;
using cohere_test::ModelPtr;
using velora_test::CohereFixture;
using velora_test::CohereProfile;
using velora_test::LogCapture;

TEST(CohereRun, ScriptedFixtureSaysHelloWorld) {
    auto s = cohere_test::session(cohere_test::scripted_model());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].text, "hello world");
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 0);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

} // namespace
