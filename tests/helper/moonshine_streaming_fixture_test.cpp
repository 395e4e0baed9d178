// vorn-speech itself, with the library's moonshine_streaming family, on the fixture scripted to say
// "hello world": a transcription answers the words, and a live session streams through the "MSST"
// extension, showing committed and tentative text, and ends with the words.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "double_helper.h"
#include "fixtures/moonshine_streaming/moonshine_streaming_fixture.h"

namespace {

using vorn_test::HelperSession;
using vorn_test::Json;

std::string scripted_model(velora_test::TempDir &dir) {
    const std::string path = dir.file("moonshine_streaming.gguf");
    const velora_test::MoonshineStreamingFixture fx(velora_test::MoonshineStreamingProfile::compact());
    EXPECT_TRUE(fx.write(path, fx.scripted_hello_world()));
    return path;
}

TEST(MoonshineStreamingFixtureHelper, TranscribesTheScriptedWords) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("m", scripted_model(dir));
    EXPECT_EQ(vorn_test::transcribed_noise_text(helper), "hello world");
}

TEST(MoonshineStreamingFixtureHelper, LiveSessionShowsCommittedAndTentativeText) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("m", scripted_model(dir));
    // 100 ms packets: a decode every 240 ms, three agreeing decodes commit the words.
    const std::vector<Json> m = vorn_test::live_noise_session(helper, 3, 30, 0.3f);
    const std::vector<Json> texts = vorn_test::events(m, "live", "text");
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const Json &t) {
        return t["committed"] == "" && t["tentative"] == "hello world";
    })) << "the first decodes are tentative";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const Json &t) { return t["committed"] == "hello world"; }))
        << "agreeing decodes commit";
    vorn_test::expect_live_end(helper, m, "hello world", "speech: live session 3.0s (streaming)");
}

} // namespace
