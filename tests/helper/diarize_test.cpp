// Speaker labelling through the test build of the helper, with the stand-in family serving as
// the diarizer: the stage event, speakers assigned to words or segments and renumbered by first
// appearance, unused speakers dropped, and cancellation during diarization.
#include <gtest/gtest.h>

#include "double_helper.h"

namespace {

using vorn_test::DoubleHelper;
using vorn_test::events;
using vorn_test::Json;
using vorn_test::reply_error;
using vorn_test::reply_ok;
using vorn_test::write_double_model;

Json span(double start, double end, uint32_t speaker) {
    return Json{{"start", start}, {"end", end}, {"speaker", speaker}};
}

class Diarize : public ::testing::Test {
  protected:
    // Library speakers 1 (0-4 s), 3 (4-10 s) and 2 (5-5.2 s, never the best match for a word).
    void SetUp() override {
        helper_.load_ok(
            "d",
            write_double_model(dir_, "d.gguf", {{"roles", "diarize"}, {"spans", "1:0-4000;2:5000-5200;3:4000-10000"}}),
            "diarizer");
    }

    std::vector<Json> run() {
        helper_.transcribe(9, Json{{"diarize", true}}, std::vector<float>(160000, 0.1f));
        return helper_.until_reply();
    }

    velora_test::TempDir dir_;
    DoubleHelper helper_;
};

TEST_F(Diarize, WordsTakeSpeakersNumberedByFirstAppearance) {
    helper_.load_ok("s", write_double_model(dir_, "s.gguf", {{"text", "a b c d e f g h i j"}, {"timestamps", "3"}}));
    const auto m = run();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0]["event"]["t"], "partial");
    EXPECT_EQ(m[1]["event"]["t"], "progress");
    EXPECT_EQ(m[2], (Json{{"op", "event"}, {"event", {{"t", "stage"}, {"stage", "speakers"}}}}));
    const Json result = m[3]["event"]["result"];
    EXPECT_EQ(result["speakerCount"], 2);
    // Library speaker 1 becomes 0, speaker 3 becomes 1; speaker 2 got no word and is dropped.
    EXPECT_EQ(result["speakers"], (Json{span(0, 4, 0), span(4, 10, 1)}));
    std::vector<uint32_t> speakers;
    for (const auto &w : result["words"])
        speakers.push_back(w["speaker"]);
    EXPECT_EQ(speakers, (std::vector<uint32_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    ASSERT_EQ(result["segments"].size(), 2u); // the speaker change splits the segments
    EXPECT_EQ(result["segments"][0], (Json{{"start", 0.0}, {"end", 4.0}, {"text", "a b c d"}, {"speaker", 0}}));
    EXPECT_EQ(result["segments"][1]["speaker"], 1);
    EXPECT_EQ(m[4], reply_ok());
}

TEST_F(Diarize, SegmentsTakeTheSpeakerWithTheMostOverlap) {
    helper_.load_ok("s", write_double_model(dir_, "s.gguf"));
    const auto m = run();
    const auto done = events(m, "event", "done");
    ASSERT_EQ(done.size(), 1u);
    const Json result = done[0]["result"];
    // One 10 s segment: 6 s of library speaker 3, now speaker 0; the other spans are dropped.
    EXPECT_EQ(result["segments"][0]["speaker"], 0);
    EXPECT_EQ(result["speakers"], (Json{span(4, 10, 0)}));
    EXPECT_EQ(result["speakerCount"], 1);
    EXPECT_EQ(m.back(), reply_ok());
}

TEST_F(Diarize, CancelDuringDiarizationGivesNoResult) {
    helper_.load_ok("d", write_double_model(dir_, "d2.gguf", {{"roles", "diarize"}, {"diarize_block", "1"}}),
                    "diarizer");
    helper_.load_ok("s", write_double_model(dir_, "s.gguf"));
    helper_.transcribe(9, Json{{"diarize", true}}, std::vector<float>(16000, 0.1f));
    EXPECT_EQ(helper_.next()["event"]["t"], "partial");
    EXPECT_EQ(helper_.next()["event"]["t"], "progress");
    EXPECT_EQ(helper_.next()["event"]["t"], "stage");
    helper_.send(Json{{"op", "cancel"}, {"run", 9}});
    EXPECT_EQ(helper_.until_reply(), std::vector<Json>{reply_error("cancelled")});
}

} // namespace
