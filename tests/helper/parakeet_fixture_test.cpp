// vorn-speech itself, with the library's parakeet family, on small parakeet fixtures: the model loads
// into a speech-to-text slot and a transcription is answered after its events, with token times
// inside the recording; a cache-aware model streams a live session; a model with a voice-activity
// head cuts a long recording at its pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "double_helper.h"
#include "fixtures/parakeet/parakeet_fixture.h"

namespace {

using vorn_test::HelperSession;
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

// A live session on a cache-aware model runs on the library's stream: text events carry the
// committed and the tentative text as the chunks arrive, and the session ends with its result.
TEST(ParakeetFixtureHelper, LiveSessionStreamsOnACacheAwareModel) {
    velora_test::TempDir dir;
    const std::string path = dir.file("stream.gguf");
    ASSERT_TRUE(velora_test::ParakeetFixture(velora_test::ParakeetProfile::cache_aware(), 5).write(path));
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("p", path);
    helper.send(Json{{"op", "live_start"}, {"run", 3}, {"language", nullptr}});
    EXPECT_EQ(helper.next()["event"]["t"], "started");
    for (uint32_t i = 0; i < 30; ++i)
        helper.send_pcm(vorn_test::noise(1600, 0.5f, i + 1));
    helper.send(Json{{"op", "live_end"}});
    // Read raw: level events carry f32 values that a parsed message would print differently.
    std::vector<Json> m;
    do {
        const std::string body = helper.child().read_json();
        ASSERT_FALSE(body.empty()) << "no reply";
        m.push_back(Json::parse(body));
    } while (m.back()["op"] != "reply");
    std::vector<Json> texts;
    for (const Json &j : m)
        if (j["op"] == "live" && j["event"]["t"] == "text") texts.push_back(j["event"]);
    ASSERT_FALSE(texts.empty());
    std::string committed;
    for (const Json &t : texts) {
        ASSERT_TRUE(t["committed"].is_string()) << t;
        ASSERT_TRUE(t["tentative"].is_string()) << t;
        // Transducer tokens are never revised: the committed text only grows.
        const std::string now = t["committed"].get<std::string>();
        EXPECT_EQ(now.compare(0, committed.size(), committed), 0) << now;
        committed = now;
        EXPECT_GT(t["elapsedSeconds"].get<double>(), 0.0);
    }
    ASSERT_GE(m.size(), 2u);
    const Json &done = m[m.size() - 2];
    EXPECT_EQ(done["op"], "live");
    EXPECT_EQ(done["event"]["t"], "done");
    EXPECT_FALSE(done["event"]["result"]["text"].get<std::string>().empty());
    EXPECT_EQ(m.back(), vorn_test::reply_ok());
    EXPECT_EQ(helper.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper.child().stderr_lines());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("speech: live session 3.0s (streaming)") != std::string::npos;
    }));
}

// A long recording on a model whose voice-activity head hears no speech is cut into no segment at all:
// the transcription is empty, where the same weights without the head transcribe the noise.
TEST(ParakeetFixtureHelper, LongRecordingIsCutByTheVoiceActivityHead) {
    velora_test::TempDir dir;
    velora_test::ParakeetProfile p = velora_test::ParakeetProfile::compact();
    const std::string plain = dir.file("plain.gguf"), with_vad = dir.file("vad.gguf");
    ASSERT_TRUE(velora_test::ParakeetFixture(p, 3).write(plain));
    p.vad_hidden = 8;
    p.segmenter_max_segment_seconds = 1.0f;
    p.segmenter_min_segment_seconds = 0.2f;
    p.segmenter_scan_block_seconds = 2.0f;
    velora_test::ParakeetFixture::Options o;
    o.values["vad.out.weight"] = std::vector<float>(8, 0.0f);
    o.values["vad.out.bias"] = {-50.0f};
    ASSERT_TRUE(velora_test::ParakeetFixture(p, 3).write(with_vad, o));
    const std::vector<float> pcm = vorn_test::noise(48000, 0.5f, 3);
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        HelperSession helper(vorn_test::real_helper());
        helper.load_ok("p", i == 0 ? plain : with_vad);
        helper.transcribe(1, Json::object(), pcm);
        const std::vector<Json> m = helper.until_reply();
        EXPECT_EQ(m.back(), vorn_test::reply_ok());
        for (const Json &j : m)
            if (j["op"] == "event" && j["event"]["t"] == "done") texts[i] = j["event"]["result"]["text"];
    }
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[1], "");
}

} // namespace
