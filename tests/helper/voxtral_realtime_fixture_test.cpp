// vorn-speech itself, with the library's voxtral_realtime family, on the scripted fixture: a
// transcription answers "hello world", and a live session streams through the "VRST" extension
// and ends with the scripted words.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "double_helper.h"
#include "fixtures/voxtral_realtime/voxtral_realtime_fixture.h"

namespace {

using vorn_test::HelperSession;
using vorn_test::Json;

std::string scripted_model(velora_test::TempDir &dir) {
    const std::string path = dir.file("voxtral_realtime.gguf");
    const velora_test::VoxtralRealtimeFixture fx(velora_test::VoxtralRealtimeProfile::compact());
    EXPECT_TRUE(fx.write(path, fx.scripted_hello()));
    return path;
}

TEST(VoxtralRealtimeFixtureHelper, TranscribesTheScriptedWords) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("v", scripted_model(dir));
    EXPECT_EQ(vorn_test::transcribed_noise_text(helper), "hello world");
}

TEST(VoxtralRealtimeFixtureHelper, LiveSessionStreamsTheScriptedWords) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("v", scripted_model(dir));
    const std::vector<Json> m = vorn_test::live_noise_session(helper, 3, 30, 0.3f);
    ASSERT_FALSE(vorn_test::events(m, "live", "text").empty());
    vorn_test::expect_live_end(helper, m, "hello world", "speech: live session 3.0s (streaming)");
}

} // namespace
