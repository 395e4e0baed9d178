// Offline transcription through the test build of the helper: pieces cut at quiet points, partial
// and progress events, the result, run options, user-facing errors and cancellation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "double_helper.h"
#include "velora.h"

namespace {

using vorn_test::DoubleHelper;
using vorn_test::events;
using vorn_test::glob_match;
using vorn_test::Json;
using vorn_test::Keys;
using vorn_test::noise;
using vorn_test::reply_error;
using vorn_test::reply_ok;
using vorn_test::write_double_model;

// The tests compare these sentences whole with the helper's replies, so a change of wording in the
// helper has to be made here too.
const std::string k_failed = "Transcription failed. Try again.";
// Expected both for the statuses that mean a setting the model cannot serve and for a language
// outside the model's list, as in RefusalsBeforeAnyPiece.
const std::string k_unsupported =
    "This speech model does not support these settings. Change them, or pick another model.";
const std::string k_out_of_memory = "This Mac ran out of memory while transcribing. Close other apps and try again.";

// The stand-in's text for a piece of n samples run with these options.
std::string piece_text(int piece, size_t n, int ts = 2, int task = 0, const std::string &lang = "-") {
    // The text echoes what the run received, so one string comparison checks piece number, sample
    // count and options together. In the cases below, ts 0, 2 and 3 go with the results "none",
    // "segment" and "word", task 1 is translation, and "-" means that no language was passed. For
    // example, piece_text(1, 16000, 2, 0, "de") is "piece1 n=16000 ts=2 task=0 lang=de".
    return "piece" + std::to_string(piece) + " n=" + std::to_string(n) + " ts=" + std::to_string(ts) +
           " task=" + std::to_string(task) + " lang=" + lang;
}

// Json equality covers the full set of keys, so an expected segment built here also asserts that a
// run without diarization adds no speaker key.
Json segment(double start, double end, const std::string &text) {
    return Json{{"start", start}, {"end", end}, {"text", text}};
}

// The segment the stand-in reports for samples [start, cut), on the recording's time line.
Json piece_segment(int piece, size_t start, size_t cut) {
    const double offset = static_cast<double>(start) / 16000.0;
    // The length is cut down to whole milliseconds by the integer division by 16 before it becomes
    // seconds: 300320 samples give 18770 ms, or 18.77 s. The doubles are compared exactly, so a
    // different order of operations could round differently and fail the tests.
    return segment(offset, offset + static_cast<double>((cut - start) / 16) / 1000.0, piece_text(piece, cut - start));
}

// Waits (at most a minute) until the stand-in has created the file.
bool wait_for_file(const std::string &path) {
    // Polls about once a millisecond and gives up in the end, so a piece that never starts fails
    // the caller's assertion instead of hanging the test. Only existence is checked, not content.
    for (int i = 0; i < 60000; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Shared setup for the tests that load their own model into one helper process. The parameterised
// suites further down build the same pair of directory and helper inside the test body.
class Transcribe : public ::testing::Test {
  protected:
    std::string model(const std::string &name, const Keys &keys = {}) { return write_double_model(dir_, name, keys); }

    // Sends the run and blocks until its reply, so the returned list holds the run's events in
    // order with the reply last. Tests that cancel a run cannot use it, as they must send a
    // message while the run is still going. The fixed run number 7 can be reused because each call
    // ends before the next begins.
    std::vector<Json> run(const Json &options, const std::vector<float> &pcm, bool preview = false) {
        helper_.transcribe(7, options, pcm, preview);
        return helper_.until_reply();
    }

    // Declared before the helper so that it is destroyed after it: members go in reverse order,
    // and the directory holds the model files and markers the helper works with.
    velora_test::TempDir dir_;
    DoubleHelper helper_;
};

// Checks the complete message sequence of a recording of several pieces, including the sample
// positions at which it is cut.
TEST_F(Transcribe, PiecesEndAtQuietPointsWithEventsPerPiece) {
    helper_.load_ok("m", model("m.gguf", {{"max_audio_ms", "30000"}}));
    // 60 s of noise with digital silence at 300000 and a faint stretch at 600000: 27 s pieces,
    // each cut in the middle of the first quietest 20 ms window of its last 20 s.
    auto pcm = noise(960000, 0.5f);
    // 3200 silent samples hold several whole 20 ms windows of equal quietness, which makes this a
    // check that the first of them wins.
    for (size_t i = 300000; i < 303200; ++i)
        pcm[i] = 0.0f;
    // Faint but not silent: the search for the second cut has to compare levels and cannot just
    // look for zeros.
    for (size_t i = 600000; i < 601600; ++i)
        pcm[i] = 0.01f;
    const auto m = run(Json::object(), pcm);

    // A piece is at most 432000 samples, and its search covers the last 320000 in steps of 320.
    // For the first piece it starts at 112000; the first window wholly in the silence starts at
    // 112000 + 588 * 320 = 300160, so its middle is 300320. The second search starts at 300320 +
    // 112000 = 412320 and finds the window at 600160, giving 600320. The remaining 359680 samples
    // are shorter than a piece and stay whole.
    const size_t cuts[] = {0, 300320, 600320, 960000};
    // Two events for each of the three pieces, then the done event and the reply.
    ASSERT_EQ(m.size(), 8u);
    Json segments = Json::array();
    for (int p = 0; p < 3; ++p) {
        const Json seg = piece_segment(p + 1, cuts[p], cuts[p + 1]);
        segments.push_back(seg);
        // A partial carries only the segments of its own piece, not those gathered so far. The
        // braces around seg make an array of one.
        EXPECT_EQ(m[2 * p], (Json{{"op", "event"},
                                  {"event", {{"t", "partial"}, {"segments", {seg}}, {"words", Json::array()}}}}));
        // Progress counts up to the cut on the recording's time line: 18.77, 37.52 and then 60
        // seconds.
        EXPECT_EQ(m[2 * p + 1], (Json{{"op", "event"},
                                      {"event",
                                       {{"t", "progress"},
                                        {"processedSeconds", static_cast<double>(cuts[p + 1]) / 16000.0},
                                        {"totalSeconds", 60.0}}}}));
    }
    // A copy, because the stats are erased from it below before the rest is compared whole.
    Json result = m[6]["event"]["result"];
    ASSERT_EQ(m[6]["event"]["t"], "done");
    // Stats contain measured time, which differs from run to run, so they are checked one by one
    // and kept out of the whole comparison.
    const Json stats = result["stats"];
    EXPECT_EQ(stats["audioSeconds"], 60.0);
    EXPECT_EQ(stats["diarizeMs"], 0);
    const double duration = stats["durationMs"].get<double>();
    EXPECT_DOUBLE_EQ(stats["realtimeFactor"].get<double>(), duration == 0 ? 0.0 : 60.0 / (duration / 1000.0));
    result.erase("stats");
    // Piece texts are joined with one space, and the final segments are the partials' segments in
    // order.
    EXPECT_EQ(result, (Json{{"text", piece_text(1, 300320) + " " + piece_text(2, 300000) + " " + piece_text(3, 359680)},
                            {"language", "en"},
                            {"timestamps", "segment"},
                            {"segments", segments},
                            {"words", Json::array()},
                            {"speakers", Json::array()},
                            {"speakerCount", 0}}));
    EXPECT_EQ(m[7], reply_ok());
}

TEST_F(Transcribe, ShortRecordingIsOnePiece) {
    helper_.load_ok("m", model("m.gguf", {{"max_audio_ms", "30000"}}));
    // Cutting at 27 s would leave a rest of only 1 s, so the last piece may run longer than the
    // usual piece length.
    const auto m = run(Json::object(), noise(448000, 0.5f)); // 28 s: the 2 s remainder rule keeps it whole
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0]["event"]["segments"][0]["text"], piece_text(1, 448000));
    EXPECT_EQ(m[1]["event"]["processedSeconds"], 28.0);
    EXPECT_EQ(m[1]["event"]["totalSeconds"], 28.0);
}

struct LimitCase {
    // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores, and it must be unique within the suite.
    const char *name;
    Keys keys;
    // In samples; the test divides it by 16000 to compare it with the first progress event.
    size_t first_cut;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class TranscribeLimits : public ::testing::TestWithParam<LimitCase> {};

// Fading audio makes the last window of each search the quietest, so the first cut shows the piece
// length the job derived: from the session limits when they give one, else from the capabilities.
TEST_P(TranscribeLimits, PieceLengthFromTheLimits) {
    const auto &c = GetParam();
    velora_test::TempDir dir;
    DoubleHelper helper;
    helper.load_ok("m", write_double_model(dir, "m.gguf", c.keys));
    // 40 s, longer than the longest piece tested plus the 2 s remainder, so at least one cut is
    // made in each case.
    std::vector<float> pcm(640000);
    // The sign alternates from sample to sample while the level falls in a straight line from 0.5
    // towards 0, so each window is quieter than the one before it.
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (i % 2 ? 1.0f : -1.0f) * 0.5f * static_cast<float>(pcm.size() - i) / static_cast<float>(pcm.size());
    helper.transcribe(1, Json::object(), pcm);
    const auto m = helper.until_reply();
    const auto progress = events(m, "event", "progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress[0]["processedSeconds"], static_cast<double>(c.first_cut) / 16000.0);
}

// The piece length is the limit less 3 s: 30 s gives 432000 samples and 10 s gives 112000. The cut
// lies in the middle of the last window, 160 samples before that end, hence 431840 and 111840.
// With 4 s the piece is 1 s long and the cut falls on its very end, 16000.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeLimits,
    ::testing::Values(LimitCase{"capabilities_30s", {{"max_audio_ms", "30000"}}, 431840},
                      LimitCase{"session_limit_wins", {{"max_audio_ms", "30000"}, {"limit_ms", "10000"}}, 111840},
                      LimitCase{"floor_of_one_second", {{"max_audio_ms", "4000"}}, 16000}),
    [](const auto &info) { return std::string(info.param.name); });

struct OptionCase {
    const char *name;
    Keys keys;
    Json options;
    std::string text;       // of the one piece
    std::string timestamps; // of the result
    // Json and not a string, because a model that detects no language must give null in the
    // result.
    Json language;
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class TranscribeOptions : public ::testing::TestWithParam<OptionCase> {};

// Each option is checked twice: in the piece's text, which shows what reached the library, and in
// the result, which shows what the user is told.
TEST_P(TranscribeOptions, ReachTheRunAndTheResult) {
    const auto &c = GetParam();
    velora_test::TempDir dir;
    DoubleHelper helper;
    helper.load_ok("m", write_double_model(dir, "m.gguf", c.keys));
    helper.transcribe(1, c.options, std::vector<float>(16000, 0.1f));
    const auto m = helper.until_reply();
    // One second of audio is one piece: partial, progress, done and reply. The result is therefore
    // at index 2.
    ASSERT_EQ(m.size(), 4u);
    const Json result = m[2]["event"]["result"];
    EXPECT_EQ(result["text"], c.text);
    EXPECT_EQ(result["timestamps"], c.timestamps);
    EXPECT_EQ(result["language"], c.language);
    EXPECT_EQ(m[3], reply_ok());
}

// A model able to give word times. Without a request the run uses the model's own level, so the
// same empty options mean ts=3 here and ts=2 on the default model.
const Keys k_word_model = {{"timestamps", "3"}};
const Keys k_translating = {{"translate", "1"}};

// A request above the model's level is lowered to it, as "word" on a segment model runs with ts=2,
// while a lower request is kept. Null and missing options are the same, and an empty language
// counts as none. The task is matched exactly, so "Translate" with a capital runs as a plain
// transcription.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeOptions,
    ::testing::Values(
        OptionCase{"defaults", {}, Json::object(), piece_text(1, 16000), "segment", "en"},
        OptionCase{"empty_language_is_none", {}, {{"language", ""}}, piece_text(1, 16000), "segment", "en"},
        OptionCase{"language", {}, {{"language", "de"}}, piece_text(1, 16000, 2, 0, "de"), "segment", "de"},
        OptionCase{"null_options",
                   {},
                   {{"language", nullptr}, {"task", nullptr}, {"timestamps", nullptr}},
                   piece_text(1, 16000),
                   "segment",
                   "en"},
        OptionCase{
            "word_request_on_segment_model", {}, {{"timestamps", "word"}}, piece_text(1, 16000, 2), "segment", "en"},
        OptionCase{"no_timestamps", k_word_model, {{"timestamps", "none"}}, piece_text(1, 16000, 0), "none", "en"},
        OptionCase{"model_level", k_word_model, Json::object(), piece_text(1, 16000, 3), "word", "en"},
        OptionCase{"segment_request_on_word_model",
                   k_word_model,
                   {{"timestamps", "segment"}},
                   piece_text(1, 16000, 2),
                   "segment",
                   "en"},
        OptionCase{"translate", k_translating, {{"task", "translate"}}, piece_text(1, 16000, 2, 1), "segment", "en"},
        OptionCase{"other_task_text", k_translating, {{"task", "Translate"}}, piece_text(1, 16000), "segment", "en"},
        OptionCase{
            "no_detected_language", {{"language", ""}}, Json::object(), piece_text(1, 16000), "segment", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Regrouping applies to the final result only; the partial event still shows the piece's segment
// as the model gave it.
TEST_F(Transcribe, WordsAreRegroupedIntoSegments) {
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += (i ? " w" : "w") + std::to_string(i);
    helper_.load_ok("m", model("m.gguf", {{"text", text}, {"timestamps", "3"}}));
    const auto m = run(Json::object(), std::vector<float>(160000, 0.1f)); // 10 s: 30 words of 1/3 s
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0]["event"]["segments"].size(), 1u); // the piece's own segment
    EXPECT_EQ(m[0]["event"]["words"].size(), 30u);
    const Json result = m[2]["event"]["result"];
    // 30 words split into w0 to w23 and w24 to w29, so the second segment ends with the recording
    // at 10 s.
    ASSERT_EQ(result["segments"].size(), 2u); // at most 24 words a segment
    EXPECT_EQ(result["segments"][0]["start"], 0.0);
    EXPECT_EQ(result["segments"][1]["text"], "w24 w25 w26 w27 w28 w29");
    EXPECT_EQ(result["segments"][1]["end"], 10.0);
    EXPECT_EQ(result["words"].size(), 30u);
    EXPECT_EQ(result["text"], text);
}

TEST_F(Transcribe, EmptyRecordingGivesAnEmptyResult) {
    helper_.load_ok("m", model("m.gguf"));
    const auto m = run(Json::object(), {});
    // No samples means no piece, so the done event and the reply come without a partial or
    // progress event.
    ASSERT_EQ(m.size(), 2u);
    const Json result = m[0]["event"]["result"];
    EXPECT_EQ(m[0]["event"]["t"], "done");
    EXPECT_EQ(result["text"], "");
    // The language comes from the pieces; with none run it is null, although this model would
    // report "en".
    EXPECT_EQ(result["language"], nullptr);
    EXPECT_EQ(result["segments"], Json::array());
    EXPECT_EQ(result["stats"]["audioSeconds"], 0.0);
    EXPECT_EQ(result["stats"]["realtimeFactor"], 0.0);
    EXPECT_EQ(m[1], reply_ok());
}

TEST_F(Transcribe, RefusalsBeforeAnyPiece) {
    // The language list makes "fr" a refusal, and the slot id "a" is what the expectModelId cases
    // are compared with.
    helper_.load_ok("a", model("a.gguf", {{"languages", "en,de"}}));
    struct Case {
        Json options;
        Json reply;
    } const cases[] = {
        {{{"slot", "dictation"}}, reply_error("no_speech_model")},
        {{{"diarize", true}}, reply_error("no_diarizer")},
        {{{"expectModelId", "b"}},
         reply_error("speech", "The speech model changed. Start again to use the model now loaded.")},
        {{{"expectModelId", ""}},
         reply_error("speech", "The speech model changed. Start again to use the model now loaded.")},
        {{{"task", "translate"}}, reply_error("speech", "this model cannot translate; pick Whisper for translation")},
        {{{"language", "fr"}}, reply_error("speech", k_unsupported)}, // refused by the library
    };
    // All cases run against one helper, so they also show that a refused run leaves it ready for
    // the next. A single message means that no event went out before the refusal.
    for (const auto &c : cases) {
        const auto m = run(c.options, std::vector<float>(16000, 0.1f));
        ASSERT_EQ(m.size(), 1u) << c.options.dump();
        EXPECT_EQ(m[0], c.reply) << c.options.dump();
    }
    // The matching id is accepted after all the refusals, with the same model still loaded.
    EXPECT_EQ(run({{"expectModelId", "a"}}, std::vector<float>(16000, 0.1f)).back(), reply_ok());
    // The log is read after the process has ended, so that no line is still on its way.
    EXPECT_EQ(helper_.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper_.child().stderr_lines());
    ASSERT_GE(lines.size(), 5u);
    // Index 0 was logged before the runs. The next three lines belong to the two wrong ids and the
    // language, in the order of the cases; the missing slot, the missing diarizer and the
    // translation refusal log nothing. An empty expected id is still compared, which is why the
    // second line ends in a blank.
    EXPECT_EQ(lines[1], "INFO vorn_speech speech: the slot holds a, the run expected b");
    EXPECT_EQ(lines[2], "INFO vorn_speech speech: the slot holds a, the run expected ");
    EXPECT_EQ(lines[3], "WARN vorn_speech speech: velora: unsupported request: run: " +
                            std::string(velora_status_string(10)) + " (status 10)");
}

struct ErrorCase {
    int status;
    Json reply;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << "status " << c.status; }

class TranscribeErrors : public ::testing::TestWithParam<ErrorCase> {};

// A failing second piece: the first piece's events stay sent, no result, the reply for the kind.
TEST_P(TranscribeErrors, MapToUserFacingReplies) {
    const auto &c = GetParam();
    velora_test::TempDir dir;
    DoubleHelper helper;
    // A 4 s limit gives pieces of 1 s, so the 3 s recording is cut into 1 s and 2 s, and the
    // status is returned for the second.
    helper.load_ok("m", write_double_model(
                            dir, "m.gguf",
                            {{"max_audio_ms", "4000"}, {"status", std::to_string(c.status)}, {"status_piece", "2"}}));
    helper.transcribe(3, Json::object(), std::vector<float>(48000, 0.1f));
    const auto m = helper.until_reply();
    // Partial and progress of the first piece, then the error reply in place of a done event.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["event"]["t"], "partial");
    EXPECT_EQ(m[1]["event"]["t"], "progress");
    EXPECT_EQ(m[2], c.reply);
    EXPECT_EQ(helper.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper.child().stderr_lines());
    if (c.status == VELORA_ERR_ABORTED) {
        EXPECT_EQ(lines.size(), 1u); // an abort is not logged
    } else {
        ASSERT_EQ(lines.size(), 2u);
        // The star before "run:" stands for the kind of error, which changes with the status; the
        // status text and number must match exactly.
        EXPECT_TRUE(glob_match("WARN vorn_speech speech: velora: *run: " + std::string(velora_status_string(c.status)) +
                                   " (status " + std::to_string(c.status) + ")",
                               lines[1]))
            << lines[1];
    }
}

// Statuses without a message of their own fall back to the general one, so a new entry is needed
// here only when a status gets its own reply.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TranscribeErrors,
    ::testing::Values(
        ErrorCase{7, reply_error("speech", k_out_of_memory)}, ErrorCase{10, reply_error("speech", k_unsupported)},
        ErrorCase{11, reply_error("speech", k_unsupported)}, ErrorCase{12, reply_error("speech", k_unsupported)},
        ErrorCase{15, reply_error("speech", k_unsupported)}, ErrorCase{16, reply_error("speech", k_unsupported)},
        ErrorCase{13, reply_error("cancelled")}, ErrorCase{18, reply_error("speech", k_failed)},
        ErrorCase{19, reply_error("speech", k_failed)}, ErrorCase{1, reply_error("speech", k_failed)},
        ErrorCase{8, reply_error("speech", k_failed)}, ErrorCase{17, reply_error("speech", k_failed)},
        ErrorCase{20, reply_error("speech", k_failed)}, ErrorCase{99, reply_error("speech", k_failed)}),
    [](const auto &info) { return "status_" + std::to_string(info.param.status); });

// A piece the model finds too short holds no speech: the recording goes on without its text.
TEST_F(Transcribe, APieceTooShortForTheModelReadsAsSilence) {
    // The status applies to the second piece alone, so there is text on both sides of the gap.
    helper_.load_ok("m", model("m.gguf", {{"max_audio_ms", "4000"}, {"status", "21"}, {"status_piece", "2"}}));
    const auto m = run(Json::object(), std::vector<float>(64000, 0.1f)); // pieces of 1 s, 1 s and 2 s
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[2]["event"], (Json{{"t", "partial"}, {"segments", Json::array()}, {"words", Json::array()}}));
    // Progress still moves past the skipped piece, from 1 s to 2 s.
    EXPECT_EQ(m[3]["event"]["processedSeconds"], 2.0);
    const Json &result = m[6]["event"]["result"];
    // The empty piece adds no second space to the text, and the third piece keeps its place on the
    // time line, starting at 2 s.
    EXPECT_EQ(result["text"], piece_text(1, 16000) + " " + piece_text(3, 32000));
    EXPECT_EQ(result["segments"], (Json{piece_segment(1, 0, 16000), piece_segment(3, 32000, 64000)}));
    EXPECT_EQ(m[7], reply_ok());
}

TEST_F(Transcribe, CancelStopsTheRunningPiece) {
    const std::string marker = dir_.file("blocked");
    helper_.load_ok("m", model("m.gguf", {{"max_audio_ms", "4000"}, {"block_piece", "2"}, {"block_marker", marker}}));
    helper_.transcribe(5, Json::object(), std::vector<float>(48000, 0.1f));
    // Taking the first piece's two events off here leaves only what follows the cancel for
    // until_reply below.
    EXPECT_EQ(helper_.next()["event"]["t"], "partial");
    EXPECT_EQ(helper_.next()["event"]["t"], "progress");
    // The second piece runs until the abort callback, which the cancel raises, stops it.
    ASSERT_TRUE(wait_for_file(marker));
    // Sent only once the marker exists. An earlier cancel could be caught between the pieces, and
    // the abort callback would not be tested.
    helper_.send(Json{{"op", "cancel"}, {"run", 5}});
    EXPECT_EQ(helper_.until_reply(), std::vector<Json>{reply_error("cancelled")});
    // The cancel belonged to run 5: the next run is not touched by it.
    helper_.transcribe(6, Json::object(), std::vector<float>(16000, 0.1f));
    EXPECT_EQ(helper_.until_reply().back(), reply_ok());
}

TEST_F(Transcribe, CancelIsCheckedBeforeEachPiece) {
    // The first piece sees the abort but finishes; the job stops before the second one.
    const std::string marker = dir_.file("blocked");
    // With block_result "ok" the piece reports success despite the abort, so only the job's own
    // check can stop the run.
    helper_.load_ok(
        "m", model("m.gguf",
                   {{"max_audio_ms", "4000"}, {"block_piece", "1"}, {"block_result", "ok"}, {"block_marker", marker}}));
    helper_.transcribe(5, Json::object(), std::vector<float>(48000, 0.1f));
    ASSERT_TRUE(wait_for_file(marker));
    helper_.send(Json{{"op", "cancel"}, {"run", 5}});
    const auto m = helper_.until_reply();
    // The finished piece's two events and the reply. A second piece would have added events of its
    // own.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0]["event"]["t"], "partial");
    EXPECT_EQ(m[1]["event"]["t"], "progress");
    EXPECT_EQ(m[2], reply_error("cancelled"));
}

// The library asks the abort callback only between its steps, here every 200 ms: a cancel followed
// at once by the next transcription still stops the running one, and the next one runs.
TEST_F(Transcribe, CancelOutlivesTheNextTranscription) {
    const std::string marker = dir_.file("blocked");
    helper_.load_ok("m", model("m.gguf", {{"block_piece", "1"}, {"block_poll_ms", "200"}, {"block_marker", marker}}));
    helper_.transcribe(5, Json::object(), std::vector<float>(16000, 0.1f));
    ASSERT_TRUE(wait_for_file(marker));
    // Both messages arrive within one 200 ms poll, so the cancel must stay in force for run 5
    // after run 6 has been received.
    helper_.send(Json{{"op", "cancel"}, {"run", 5}});
    helper_.transcribe(6, Json::object(), std::vector<float>(16000, 0.1f));
    EXPECT_EQ(helper_.until_reply(), std::vector<Json>{reply_error("cancelled")});
    const auto m = helper_.until_reply();
    ASSERT_EQ(m.size(), 4u);
    // Piece 2 in run 6 shows that the aborted piece was the only one run 5 started.
    EXPECT_EQ(m[2]["event"]["result"]["text"], piece_text(2, 16000));
    EXPECT_EQ(m[3], reply_ok());
}

// Runs 6 and 7 wait behind the running run 5. A cancel of the queued run 6 drops it; a cancel of
// run 5 stops it although later runs are queued; run 7 is not touched by either.
TEST_F(Transcribe, CancelReachesItsOwnRunRunningOrQueued) {
    const std::string marker = dir_.file("blocked");
    helper_.load_ok("m", model("m.gguf", {{"block_piece", "1"}, {"block_marker", marker}}));
    // All three are sent without waiting for a reply; the marker then proves that run 5 is the one
    // running.
    for (uint64_t run : {5, 6, 7})
        helper_.transcribe(run, Json::object(), std::vector<float>(16000, 0.1f));
    ASSERT_TRUE(wait_for_file(marker));
    // Run 6 is cancelled first, while run 5 still blocks the worker. In the other order it could
    // already have started when its cancel came.
    helper_.send(Json{{"op", "cancel"}, {"run", 6}});
    helper_.send(Json{{"op", "cancel"}, {"run", 5}});
    EXPECT_EQ(helper_.until_reply(), std::vector<Json>{reply_error("cancelled")});
    EXPECT_EQ(helper_.until_reply(), std::vector<Json>{reply_error("cancelled")}); // no piece of run 6 ran
    const auto m = helper_.until_reply();
    ASSERT_EQ(m.size(), 4u);
    // The two cancelled replies compare equal, so this number is the evidence: run 7 got the
    // second piece the model ever ran.
    EXPECT_EQ(m[2]["event"]["result"]["text"], piece_text(2, 16000));
    EXPECT_EQ(m[3], reply_ok());
}

TEST_F(Transcribe, QueuedTranscriptionIsCancelledAtShutdown) {
    helper_.load_ok("m", model("m.gguf"));
    // A live session holds the worker; the transcription waits behind it when input ends.
    helper_.send(Json{{"op", "live_start"}, {"run", 1}});
    // Waiting for the start makes sure that the session holds the worker before the transcription
    // is sent.
    EXPECT_EQ(helper_.next(), (Json{{"op", "live"}, {"event", {{"t", "started"}}}}));
    helper_.transcribe(2, Json::object(), std::vector<float>(16000, 0.1f));
    EXPECT_EQ(helper_.child().wait(), 0);
    std::vector<std::string> bodies;
    for (const auto &f : helper_.child().remaining())
        bodies.push_back(f.body);
    // Each request still gets its reply at shutdown, in the order of arrival: the live session
    // ends with an error, and the transcription is cancelled without any event.
    EXPECT_EQ(bodies,
              (std::vector<std::string>{reply_error("speech", "app exited").dump(), reply_error("cancelled").dump()}));
}

TEST(TranscribeLog, PreviewLogsAtDebugLevelOnly) {
    velora_test::TempDir dir;
    const std::string path = write_double_model(dir, "m.gguf");
    for (const bool debug : {false, true}) {
        // A fresh helper for each level, as the level is passed in the environment of the new
        // process.
        DoubleHelper helper(debug ? std::vector<std::pair<std::string, std::string>>{{"VORN_SPEECH_LOG", "debug"}}
                                  : std::vector<std::pair<std::string, std::string>>{});
        helper.load_ok("m", path);
        helper.transcribe(1, Json::object(), std::vector<float>(16000, 0.1f), /*preview=*/true);
        helper.until_reply();
        helper.transcribe(2, Json::object(), std::vector<float>(24000, 0.1f));
        helper.until_reply();
        EXPECT_EQ(helper.child().wait(), 0);
        auto lines = vorn_test::helper_lines(helper.child().stderr_lines());
        // One line from before the runs and one for the full transcription; the preview adds a
        // third only at debug level.
        ASSERT_EQ(lines.size(), debug ? 3u : 2u);
        if (debug) {
            EXPECT_TRUE(glob_match("DEBUG vorn_speech speech: preview 1.0s in * ms (*x)", lines[1])) << lines[1];
        }
        // 24000 samples are 1.5 s, which tells this run from the 1.0 s preview. Stars stand for
        // the measured time and speed, and the default model gives no words.
        EXPECT_TRUE(glob_match(
            "INFO vorn_speech speech: transcribed 1.5s in * ms (*x), 1 segments, 0 words, 0 speakers", lines.back()))
            << lines.back();
    }
}

} // namespace
