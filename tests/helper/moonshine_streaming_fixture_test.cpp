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
    helper.send(Json{{"op", "transcribe"}, {"run", 1}, {"options", Json::object()}});
    helper.send_pcm(vorn_test::noise(32000, 0.3f, 7));
    const std::vector<Json> m = helper.until_reply();
    ASSERT_GE(m.size(), 2u);
    EXPECT_TRUE(m.back()["error"].is_null()) << m.back().dump();
    const auto done = std::find_if(m.begin(), m.end(), [](const Json &j) { return j["event"]["t"] == "done"; });
    ASSERT_NE(done, m.end());
    EXPECT_EQ((*done)["event"]["result"]["text"], "hello world");
}

TEST(MoonshineStreamingFixtureHelper, LiveSessionShowsCommittedAndTentativeText) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("m", scripted_model(dir));
    helper.send(Json{{"op", "live_start"}, {"run", 3}, {"language", nullptr}});
    EXPECT_EQ(helper.next()["event"]["t"], "started");
    // 100 ms packets: a decode every 240 ms, three agreeing decodes commit the words.
    for (uint32_t i = 0; i < 30; ++i)
        helper.send_pcm(vorn_test::noise(1600, 0.3f, i + 1));
    helper.send(Json{{"op", "live_end"}});
    const std::vector<Json> m = helper.until_reply();
    ASSERT_GE(m.size(), 2u);
    const std::vector<Json> texts = vorn_test::events(m, "live", "text");
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const Json &t) {
        return t["committed"] == "" && t["tentative"] == "hello world";
    })) << "the first decodes are tentative";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const Json &t) { return t["committed"] == "hello world"; }))
        << "agreeing decodes commit";
    const Json &done = m[m.size() - 2];
    EXPECT_EQ(done["op"], "live");
    EXPECT_EQ(done["event"]["t"], "done");
    EXPECT_EQ(done["event"]["result"]["text"], "hello world");
    EXPECT_EQ(m.back(), vorn_test::reply_ok());
    EXPECT_EQ(helper.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper.child().stderr_lines());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("(streaming)") != std::string::npos; }));
}

} // namespace
