// vorn-speech itself, with the library's whisper family, on a small whisper fixture: the model
// loads into both speech-to-text slots and every transcription is answered once, after its events.
#include <gtest/gtest.h>

#include "double_helper.h"
#include "fixtures/whisper/whisper_fixture.h"

namespace {

using vorn_test::Json;

// Runs the real helper as a child process through one whole conversation: the ready message, two
// loads, one transcription and the exit. Messages are read strictly in order, so one too many or
// too few at any step shifts the later checks and fails the test.
TEST(WhisperFixtureHelper, LoadsAndAnswersATranscription) {
    velora_test::TempDir dir;
    const std::string path = dir.file("whisper.gguf");
    const velora_test::WhisperFixture fixture(velora_test::WhisperProfile::compact());
    ASSERT_TRUE(fixture.write_gguf(path));
    vorn_test::HelperChild child(vorn_test::real_helper());
    ASSERT_EQ(Json::parse(child.read_json())["op"], "ready");
    // Both loads are sent before any answer is read; the loop below then takes a status and a
    // reply for each.
    for (const char *slot : {"user", "dictation"})
        child.send_json(
            Json{{"op", "load"}, {"id", "w"}, {"path", path}, {"role", "stt"}, {"size_bytes", 1}, {"slot", slot}}
                .dump());
    for (int i = 0; i < 2; ++i) {
        const Json status = Json::parse(child.read_json());
        EXPECT_EQ(status["op"], "status");
        EXPECT_EQ(status["status"]["stt"]["languages"].size(), static_cast<size_t>(fixture.tokens().n_languages));
        // Both slots load id "w" with a size of 1, so the second status still says 1, not 2.
        EXPECT_EQ(status["status"]["residentBytes"], 1);
        EXPECT_EQ(Json::parse(child.read_json()), vorn_test::reply_ok());
    }
    child.send_json(R"({"op":"transcribe","run":1,"options":{}})");
    child.send_pcm(std::vector<float>(16000, 0.01f));
    std::vector<Json> m;
    do {
        const std::string body = child.read_json();
        // An empty body ends the test here, before it could reach the parser.
        ASSERT_FALSE(body.empty()) << "no reply";
        m.push_back(Json::parse(body));
    } while (m.back()["op"] != "reply");
    for (size_t i = 0; i + 1 < m.size(); ++i)
        EXPECT_EQ(m[i]["op"], "event");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.remaining().empty());
}

} // namespace
