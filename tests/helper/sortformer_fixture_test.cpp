// vorn-speech itself with the library's sortformer family in the diarizer slot: a recording
// transcribed by the scripted whisper model in the user slot gets the fixture's speaker on every
// segment, the speaker spans and count, and the diarization time.
#include <gtest/gtest.h>

#include <cmath>

#include "double_helper.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "whisper_script.h"

namespace {

using vorn_test::HelperSession;
using vorn_test::Json;

TEST(SortformerFixtureHelper, SpeakersLabelAWhisperTranscript) {
    velora_test::TempDir dir;
    const std::string whisper = vorn_test::write_whisper_script(dir);
    const std::string diarizer = dir.file("sortformer.gguf");
    ASSERT_TRUE(velora_test::SortformerFixture(velora_test::SortformerProfile::compact()).write(diarizer));
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("w", whisper);
    helper.load_ok("d", diarizer, "diarizer");
    std::vector<float> pcm(5 * 16000);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    helper.transcribe(3, Json{{"diarize", true}}, pcm);
    const std::vector<Json> m = helper.until_reply();
    ASSERT_GE(m.size(), 3u);
    EXPECT_TRUE(m.back()["error"].is_null()) << m.back().dump();
    bool staged = false;
    Json result;
    for (const Json &e : m) {
        if (e["op"] != "event") continue;
        if (e["event"]["t"] == "stage") staged = e["event"]["stage"] == "speakers";
        if (e["event"]["t"] == "done") result = e["event"]["result"];
    }
    EXPECT_TRUE(staged);
    ASSERT_FALSE(result.is_null());
    // The fixture's slot 0 is active over the whole recording: one speaker, one span.
    EXPECT_EQ(result["speakerCount"], 1);
    ASSERT_EQ(result["speakers"].size(), 1u);
    EXPECT_EQ(result["speakers"][0]["speaker"], 0);
    EXPECT_DOUBLE_EQ(result["speakers"][0]["start"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(result["speakers"][0]["end"].get<double>(), 5.04); // 63 frames of 80 ms
    ASSERT_FALSE(result["segments"].empty());
    for (const Json &s : result["segments"])
        EXPECT_EQ(s["speaker"], 0) << s.dump();
    helper.child().close_input();
    EXPECT_EQ(helper.child().wait(), 0);
}

} // namespace
