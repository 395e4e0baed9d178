// vorn-speech itself, with the library's voxtral_realtime family, on the scripted fixture: a
// transcription answers "hello world", and a live session streams through the "VRST" extension
// and ends with the scripted words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

std::vector<Json> until_reply(HelperSession &helper) {
    std::vector<Json> m;
    do {
        const std::string body = helper.child().read_json();
        if (body.empty()) break;
        m.push_back(Json::parse(body));
    } while (m.back()["op"] != "reply");
    return m;
}

TEST(VoxtralRealtimeFixtureHelper, TranscribesTheScriptedWords) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("v", scripted_model(dir));
    helper.send(Json{{"op", "transcribe"}, {"run", 1}, {"options", Json::object()}});
    helper.send_pcm(vorn_test::noise(32000, 0.3f, 7));
    const std::vector<Json> m = until_reply(helper);
    ASSERT_GE(m.size(), 2u);
    EXPECT_TRUE(m.back()["error"].is_null()) << m.back().dump();
    const auto done = std::find_if(m.begin(), m.end(), [](const Json &j) { return j["event"]["t"] == "done"; });
    ASSERT_NE(done, m.end());
    EXPECT_EQ((*done)["event"]["result"]["text"], "hello world");
}

TEST(VoxtralRealtimeFixtureHelper, LiveSessionStreamsTheScriptedWords) {
    velora_test::TempDir dir;
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("v", scripted_model(dir));
    helper.send(Json{{"op", "live_start"}, {"run", 3}, {"language", nullptr}});
    EXPECT_EQ(helper.next()["event"]["t"], "started");
    for (uint32_t i = 0; i < 30; ++i)
        helper.send_pcm(vorn_test::noise(1600, 0.3f, i + 1));
    helper.send(Json{{"op", "live_end"}});
    const std::vector<Json> m = until_reply(helper);
    ASSERT_GE(m.size(), 2u);
    std::vector<Json> texts;
    for (const Json &j : m)
        if (j["op"] == "live" && j["event"]["t"] == "text") texts.push_back(j["event"]);
    ASSERT_FALSE(texts.empty());
    const Json &done = m[m.size() - 2];
    EXPECT_EQ(done["op"], "live");
    EXPECT_EQ(done["event"]["t"], "done");
    EXPECT_EQ(done["event"]["result"]["text"], "hello world");
    EXPECT_EQ(m.back(), vorn_test::reply_ok());
    EXPECT_EQ(helper.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper.child().stderr_lines());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("speech: live session 3.0s (streaming)") != std::string::npos;
    }));
}

} // namespace
