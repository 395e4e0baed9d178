// The gigaam run: the scripted fixture's words and token times, language slots, refusals, the window
// plan of long audio and the stitched windowed encode, and the host buffers kept between runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch.h"
#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "harness.h"

namespace {

using gigaam_test::Library;
using velora_test::GigaamFixture;
using velora_test::GigaamProfile;

TEST(GigaamRun, ScriptedFixtureSaysHelloWorldWithTokenTimes) {
    const GigaamFixture fx(GigaamProfile::conformer());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(lib.run(gigaam_test::noise(1.0)), VELORA_OK);
    EXPECT_EQ(lib.text(), "hello world");
    ASSERT_EQ(velora_n_tokens(lib.session), 2);
    for (int i = 0; i < 2; ++i) {
        velora_token t;
        velora_token_init(&t);
        ASSERT_EQ(velora_get_token(lib.session, i, &t), VELORA_OK);
        EXPECT_EQ(t.t0_ms, 0);
        EXPECT_EQ(t.t1_ms, 40);
    }
}

} // namespace
