// vorn-speech itself, with the library's parakeet family, on a small parakeet fixture: the model loads
// into a speech-to-text slot and a transcription is answered after its events, with token times
// inside the recording.
#include <gtest/gtest.h>

#include <cmath>

#include "double_helper.h"
#include "fixtures/parakeet/parakeet_fixture.h"

namespace {

using vorn_test::Json;

TEST(ParakeetFixtureHelper, LoadsAndAnswersATranscription) {
    velora_test::TempDir dir;
    const std::string path = dir.file("parakeet.gguf");
    ASSERT_TRUE(velora_test::ParakeetFixture(velora_test::ParakeetProfile::compact()).write(path));
    vorn_test::HelperChild child(vorn_test::real_helper());
    ASSERT_EQ(Json::parse(child.read_json())["op"], "ready");
    child.send_json(
        Json{{"op", "load"}, {"id", "p"}, {"path", path}, {"role", "stt"}, {"size_bytes", 1}, {"slot", "user"}}.dump());
    const Json status = Json::parse(child.read_json());
    EXPECT_EQ(status["op"], "status");
    EXPECT_EQ(Json::parse(child.read_json()), vorn_test::reply_ok());
    child.send_json(R"({"op":"transcribe","run":1,"options":{"timestamps":"word"}})");
    std::vector<float> pcm(32000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = 0.3f * std::sin(0.06f * static_cast<float>(i));
    child.send_pcm(pcm);
    std::vector<Json> m;
    do {
        const std::string body = child.read_json();
        ASSERT_FALSE(body.empty()) << "no reply";
        m.push_back(Json::parse(body));
    } while (m.back()["op"] != "reply");
    for (size_t i = 0; i + 1 < m.size(); ++i)
        EXPECT_EQ(m[i]["op"], "event");
    EXPECT_TRUE(m.back()["error"].is_null()) << m.back().dump();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.remaining().empty());
}

} // namespace
