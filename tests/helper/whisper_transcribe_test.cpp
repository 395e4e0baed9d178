// vorn-speech itself on the library's whisper family, with a scripted whisper model: the load's
// status and reply, offline transcriptions with their partial and progress events per piece, the
// result and its statistics, the reply last; a recording cut into pieces, and the run options.
#include <gtest/gtest.h>

#include "double_helper.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "whisper_script.h"

namespace {

using vorn_test::HelperSession;
using vorn_test::Json;
using vorn_test::noise;
using vorn_test::offline_result_of;
using vorn_test::piece_segments;
using vorn_test::piece_text;
using vorn_test::reply_error;
using vorn_test::reply_ok;
using vorn_test::script_result;

const std::string k_unsupported =
    "This speech model does not support these settings. Change them, or pick another model.";

Json partial(const Json &segments) {
    return Json{{"op", "event"}, {"event", {{"t", "partial"}, {"segments", segments}, {"words", Json::array()}}}};
}

Json progress(double processed, double total) {
    return Json{{"op", "event"},
                {"event", {{"t", "progress"}, {"processedSeconds", processed}, {"totalSeconds", total}}}};
}

Json segment(double start, double end, const std::string &text) {
    return Json{{"start", start}, {"end", end}, {"text", text}};
}

class WhisperTranscribe : public ::testing::Test {
  protected:
    void SetUp() override { path_ = vorn_test::write_whisper_script(dir_); }

    std::vector<Json> run(const Json &options, const std::vector<float> &pcm) {
        helper_.transcribe(5, options, pcm);
        return helper_.until_reply();
    }

    // The helper's own log lines, once it has exited.
    std::vector<std::string> log_lines() {
        EXPECT_EQ(helper_.child().wait(), 0);
        return vorn_test::helper_lines(helper_.child().stderr_lines());
    }

    velora_test::TempDir dir_;
    std::string path_;
    HelperSession helper_{vorn_test::real_helper()};
};

TEST_F(WhisperTranscribe, LoadSendsTheStatusThenTheReply) {
    helper_.load("w", path_, "stt", "user", 5u << 20);
    const auto m = helper_.until_reply();
    ASSERT_EQ(m.size(), 2u);
    const auto &codes = velora_test::whisper_language_codes();
    const std::vector<std::string> languages(codes.begin(), codes.begin() + vorn_test::whisper_script_languages());
    const Json caps{{"languages", languages},
                    {"supportsLanguageDetect", true},
                    {"supportsTranslate", true},
                    {"supportsStreaming", false},
                    {"timestamps", "segment"}};
    EXPECT_EQ(m[0], (Json{{"op", "status"},
                          {"status",
                           {{"sttModelId", "w"},
                            {"stt", caps},
                            {"diarizerModelId", nullptr},
                            {"dictationModelId", nullptr},
                            {"dictation", nullptr},
                            {"residentBytes", 5u << 20}}}}));
    EXPECT_EQ(m[1], reply_ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(vorn_test::glob_match(
        "INFO vorn_speech speech: loaded w (5 MB, whisper on CPU) into the user slot in *.*s", lines[0]))
        << lines[0];
}

// A whisper model cannot diarize: its diarization session is refused, the slot stays empty.
TEST_F(WhisperTranscribe, LoadAsDiarizerIsRefused) {
    helper_.load("d", path_, "diarizer", "user", 1);
    const auto m = helper_.until_reply();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["status"]["diarizerModelId"], nullptr);
    EXPECT_EQ(m[0]["status"]["residentBytes"], 0);
    EXPECT_EQ(m[1], reply_error("speech", "Could not load this speech model. Try again, or pick another one."));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(vorn_test::glob_match(
        "WARN vorn_speech speech: diarize session for d: unsupported role: diarize session init: * (status 20)",
        lines[0]))
        << lines[0];
}

// 2.5 s are one piece and one window: the piece's segments in a partial event, then its progress,
// then the result with the detected language, the reply last.
TEST_F(WhisperTranscribe, ShortRecordingIsOnePiece) {
    helper_.load_ok("w", path_);
    const auto m = run(Json::object(), noise(40000, 0.5f));
    ASSERT_EQ(m.size(), 4u);
    const Json segments = Json::array({segment(0.0, 1.0, "Hi"), segment(1.0, 2.0, "Yo")});
    EXPECT_EQ(m[0], partial(segments));
    EXPECT_EQ(m[1], progress(2.5, 2.5));
    EXPECT_EQ(offline_result_of(m[2], 2.5), script_result("Hi Yo", "de", segments));
    EXPECT_EQ(m[3], reply_ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(vorn_test::glob_match(
        "INFO vorn_speech speech: transcribed 2.5s in * ms (*x), 2 segments, 0 words, 0 speakers", lines[1]))
        << lines[1];
}

// A whisper model states no audio limit, so pieces are 300 s. 302 s of noise with a silent 20 ms at
// 284 s: the first piece ends in the middle of it and is decoded in 29 windows, the second takes
// the remaining 17.99 s in two; every time is on the recording's time line.
TEST_F(WhisperTranscribe, LongRecordingIsCutIntoPieces) {
    helper_.load_ok("w", path_);
    const size_t total = 4832000, quiet = 4544000, cut = quiet + 160;
    auto pcm = noise(total, 0.5f);
    for (size_t i = quiet; i < quiet + 320; ++i)
        pcm[i] = 0.0f;
    const auto m = run(Json::object(), pcm);
    ASSERT_EQ(m.size(), 6u);

    const Json first = piece_segments(0, cut), second = piece_segments(cut, total - cut);
    ASSERT_EQ(first.size(), 58u);
    ASSERT_EQ(second.size(), 4u);
    const double offset = static_cast<double>(cut) / 16000.0;
    EXPECT_EQ(first[57], segment(281.0, 282.0, "Yo"));
    EXPECT_EQ(second[0], segment(offset, offset + 1.0, "Hi"));
    EXPECT_EQ(second[3], segment(offset + 11.0, offset + 12.0, "Yo"));
    EXPECT_EQ(m[0], partial(first));
    EXPECT_EQ(m[1], progress(offset, 302.0));
    EXPECT_EQ(m[2], partial(second));
    EXPECT_EQ(m[3], progress(302.0, 302.0));
    Json segments = first;
    segments.insert(segments.end(), second.begin(), second.end());
    EXPECT_EQ(offline_result_of(m[4], 302.0),
              script_result(piece_text(cut) + " " + piece_text(total - cut), "de", segments));
    EXPECT_EQ(m[5], reply_ok());
}

struct OptionsCase {
    const char *name;
    Json options;
    Json expected; // the result without statistics, or the reply of a refused run
};

// Each case on one helper and model, one after the other: the options reach every run, and no run
// leaves anything behind for the next.
TEST_F(WhisperTranscribe, OptionsReachTheRun) {
    const Json hi_yo = Json::array({segment(0.0, 1.0, "Hi"), segment(1.0, 2.0, "Yo")});
    // A window without a timestamp pair is one segment from the window's start to its last timestamp.
    const Json ok = Json::array({segment(0.0, 1.5, "Ok")});
    const OptionsCase cases[] = {
        {"detected", Json::object(), script_result("Hi Yo", "de", hi_yo)},
        {"named language: no detection", {{"language", "fr"}}, script_result("Hi Yo", nullptr, hi_yo)},
        {"empty language: detection", {{"language", ""}}, script_result("Hi Yo", "de", hi_yo)},
        {"translate", {{"task", "translate"}}, script_result("Ok", "de", ok)},
        {"translate from a named language",
         {{"task", "translate"}, {"language", "en"}},
         script_result("Ok", nullptr, ok)},
        {"other task text", {{"task", "summarize"}}, script_result("Hi Yo", "de", hi_yo)},
        {"no timestamps",
         {{"timestamps", "none"}},
         script_result("Na", "de", Json::array({segment(0.0, 0.0, "Na")}), "none")},
        {"word timestamps: the model's segments", {{"timestamps", "word"}}, script_result("Hi Yo", "de", hi_yo)},
        {"language outside the model's list", {{"language", "xx"}}, reply_error("speech", k_unsupported)},
        {"again without options", Json::object(), script_result("Hi Yo", "de", hi_yo)},
    };
    helper_.load_ok("w", path_);
    const auto pcm = noise(32000, 0.5f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = run(c.options, pcm);
        if (c.expected["op"] == "reply") {
            EXPECT_EQ(m, std::vector<Json>{c.expected});
            continue;
        }
        ASSERT_EQ(m.size(), 4u);
        EXPECT_EQ(m[0], partial(c.expected["segments"]));
        EXPECT_EQ(m[1], progress(2.0, 2.0));
        EXPECT_EQ(offline_result_of(m[2], 2.0), c.expected);
        EXPECT_EQ(m[3], reply_ok());
    }
}

// Both speech slots share one model's weights, each with its own session; either gives the result.
TEST_F(WhisperTranscribe, DictationSlotSharesTheWeights) {
    helper_.load_ok("w", path_, "stt", "user", 1000);
    helper_.load_ok("w", path_, "stt", "dictation", 1000);
    const auto pcm = noise(24000, 0.5f);
    const Json segments = Json::array({segment(0.0, 1.0, "Hi"), segment(1.0, 1.5, "Yo")});
    for (const char *slot : {"dictation", "user", "dictation"}) {
        SCOPED_TRACE(slot);
        const auto m = run(Json{{"slot", slot}, {"expectModelId", "w"}}, pcm);
        ASSERT_EQ(m.size(), 4u);
        EXPECT_EQ(offline_result_of(m[2], 1.5), script_result("Hi Yo", "de", segments));
    }
    helper_.unload("stt", "user");
    const auto unloaded = helper_.until_reply();
    ASSERT_EQ(unloaded.size(), 2u);
    EXPECT_EQ(unloaded[0]["status"]["residentBytes"], 1000);
    EXPECT_EQ(run(Json::object(), pcm), std::vector<Json>{reply_error("no_speech_model")});
    const auto m = run(Json{{"slot", "dictation"}}, pcm);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(offline_result_of(m[2], 1.5), script_result("Hi Yo", "de", segments));
}

} // namespace
