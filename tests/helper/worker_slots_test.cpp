// The worker's model slots through the test build of the helper: load and unload with a status
// before every reply, shared weights, resident bytes, capabilities and every load failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "double_helper.h"
#include "fixtures/gguf_fixture.h"
#include "velora.h"

namespace {

using vorn_test::DoubleHelper;
using vorn_test::Json;
using vorn_test::Keys;
using vorn_test::reply_error;
using vorn_test::reply_ok;
using vorn_test::write_double_model;
using Lines = std::vector<std::string>;

// Loads and unloads small model files through a test helper and compares the status and reply that
// come back with expected messages built here. The WorkerSlots tests start with empty slots and
// follow them over several loads, while the WorkerLoadFailure cases each start from a slot that
// already holds a model. Statuses are mostly compared whole, so an unwanted change in another slot
// fails too. Log lines are read after the helper has exited, which makes them the last step of a
// test.
const std::string k_load_failed = "Could not load this speech model. Try again, or pick another one.";

// The timestamps argument is the level's name as the status reports it, such as "word", not the
// number written in a model file.
Json caps_json(const std::vector<std::string> &languages, bool detect, bool translate, bool streaming,
               const std::string &timestamps) {
    return Json{{"languages", languages},
                {"supportsLanguageDetect", detect},
                {"supportsTranslate", translate},
                {"supportsStreaming", streaming},
                {"timestamps", timestamps}};
}

// Ids and capabilities are Json values, not strings, so that an empty slot can be passed as null.
// The diarizer has an id but no capabilities entry.
Json status(const Json &stt_id, const Json &stt, const Json &diarizer_id, const Json &dictation_id,
            const Json &dictation, uint64_t resident) {
    return Json{{"op", "status"},
                {"status",
                 {{"sttModelId", stt_id},
                  {"stt", stt},
                  {"diarizerModelId", diarizer_id},
                  {"dictationModelId", dictation_id},
                  {"dictation", dictation},
                  {"residentBytes", resident}}}};
}

const Json k_null = nullptr;
// What a double model written without any keys reports: no languages, no optional features, and
// segment timestamps.
const Json k_plain_caps = caps_json({}, false, false, false, "segment");

// The wording comes from the library itself, so the expected warnings below follow its status
// texts and fix only the numbers.
std::string status_text(int status) { return velora_status_string(status); }

// GoogleTest builds a new fixture object for each test, so no slot carries over from one test to
// the next. The directory is declared before the helper and is therefore destroyed after it.
class WorkerSlots : public ::testing::Test {
  protected:
    std::string model(const std::string &name, const Keys &keys = {}) { return write_double_model(dir_, name, keys); }

    // A load's two messages: the status, then the reply.
    std::vector<Json> load(const std::string &id, const std::string &path, const std::string &role = "stt",
                           const std::string &slot = "user", uint64_t size = 0) {
        // The size is whatever the caller declares. Statuses and log lines report this number, so
        // the tests can use tiny values such as 5 or 9 that have nothing to do with the file.
        helper_.load(id, path, role, slot, size);
        auto m = helper_.until_reply();
        // An ASSERT macro needs a function returning void, so the count is only an EXPECT here.
        EXPECT_EQ(m.size(), 2u);
        return m;
    }

    std::vector<std::string> log_lines() {
        // Waiting first means the log is complete when it is read. No further request can be sent
        // to this helper afterwards.
        EXPECT_EQ(helper_.child().wait(), 0);
        return vorn_test::helper_lines(helper_.child().stderr_lines());
    }

    velora_test::TempDir dir_;
    DoubleHelper helper_;
};

TEST_F(WorkerSlots, LoadReportsCapabilitiesAndLogsTheLoad) {
    const std::string path = model(
        "a.gguf",
        {{"languages", "en,de"}, {"lang_detect", "1"}, {"translate", "1"}, {"streaming", "1"}, {"timestamps", "3"}});
    // 3u << 20 is 3145728 bytes: the status repeats it exactly, while the log line shows it as 3
    // MB.
    const auto m = load("a", path, "stt", "user", 3u << 20);
    EXPECT_EQ(m[0], status("a", caps_json({"en", "de"}, true, true, true, "word"), k_null, k_null, k_null, 3u << 20));
    EXPECT_EQ(m[1], reply_ok());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(vorn_test::glob_match(
        "INFO vorn_speech speech: loaded a (3 MB, vorn_double on CPU) into the user slot in *.*s", lines[0]))
        << lines[0];
}

TEST_F(WorkerSlots, TimestampKindsMapToLevels) {
    // Indexed by the number in the model file: kind 2 gives "segment", and kinds 3 and 4 both give
    // "word".
    const char *levels[] = {"none", "segment", "segment", "word", "word"};
    for (int kind = 0; kind <= 4; ++kind) {
        // The id stays "m" while the file changes. The dictation slot is empty, so nothing is
        // shared and each round reports the new file's kind.
        const auto m = load("m", model("m" + std::to_string(kind), {{"timestamps", std::to_string(kind)}}));
        EXPECT_EQ(m[0]["status"]["stt"]["timestamps"], levels[kind]) << "kind " << kind;
    }
}

TEST_F(WorkerSlots, SizesInTheLogLineAreWholeMebibytes) {
    const std::string path = model("a.gguf");
    // One byte short of a mebibyte: the size is cut down, not rounded, so the line says 0 MB. One
    // byte more, in the next load, gives 1 MB.
    load("a", path, "stt", "user", 1048575);
    load("b", path, "stt", "dictation", 1048576);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("speech: loaded a (0 MB, "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("speech: loaded b (1 MB, "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" into the dictation slot in "), std::string::npos) << lines[1];
}

TEST_F(WorkerSlots, SameIdSharesTheModelAndCountsItOnce) {
    const std::string path = model("a.gguf");
    load("a", path, "stt", "user", 100);
    // The second load must not read the file: it is gone.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // This load declares 70 bytes, yet the total stays at 100: a shared model counts once, with
    // the user slot's size. The 70 is kept and becomes the total once the user slot is unloaded.
    auto m = load("a", path, "stt", "dictation", 70);
    EXPECT_EQ(m[0], status("a", k_plain_caps, k_null, "a", k_plain_caps, 100));
    EXPECT_EQ(m[1], reply_ok());

    // Unloading the user slot leaves the model with the dictation slot, which still transcribes.
    helper_.unload("stt", "user");
    m = helper_.until_reply();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], status(k_null, k_null, k_null, "a", k_plain_caps, 70));
    EXPECT_EQ(m[1], reply_ok());
    helper_.transcribe(1, Json{{"slot", "dictation"}}, std::vector<float>(16000, 0.1f));
    m = helper_.until_reply();
    EXPECT_EQ(m.back(), reply_ok());
    EXPECT_EQ(vorn_test::events(m, "event", "done").size(), 1u);

    const auto lines = log_lines();
    // Only a lower bound, because the transcription may log lines of its own. Index 1 is the
    // second load either way.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(
        vorn_test::glob_match("INFO vorn_speech speech: loaded a (0 MB, vorn_double on CPU) into the dictation slot "
                              "in *.*s, weights shared",
                              lines[1]))
        << lines[1];
}

TEST_F(WorkerSlots, ResidentBytesFollowTheSlots) {
    const std::string path = model("a.gguf");
    const std::string diarizer = model("d.gguf", {{"roles", "diarize"}});
    // Dictation first, then the same id in the user slot: still counted once, through the user slot.
    EXPECT_EQ(load("a", path, "stt", "dictation", 5)[0]["status"]["residentBytes"], 5);
    EXPECT_EQ(load("a", path, "stt", "user", 9)[0]["status"]["residentBytes"], 9);
    // A different id ends the sharing, so both slots count: 9 for "a" plus 5 for "b" make 14. The
    // diarizer's 1000 then brings the total to 1014.
    EXPECT_EQ(load("b", path, "stt", "dictation", 5)[0]["status"]["residentBytes"], 14);
    const auto m = load("d", diarizer, "diarizer", "user", 1000);
    EXPECT_EQ(m[0], status("a", k_plain_caps, "d", "b", k_plain_caps, 1014));
    helper_.unload("diarizer", "dictation"); // the slot field is ignored for the diarizer role
    EXPECT_EQ(helper_.until_reply()[0]["status"]["residentBytes"], 14);
}

TEST_F(WorkerSlots, UnloadOfAnEmptySlotStillAnswers) {
    for (const char *role : {"stt", "diarizer"}) {
        // Unloading is not an error when there is nothing to unload: the answer is the same status
        // and ok reply as for a full slot.
        helper_.unload(role, "user");
        const auto m = helper_.until_reply();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0], status(k_null, k_null, k_null, k_null, k_null, 0));
        EXPECT_EQ(m[1], reply_ok());
    }
}

TEST_F(WorkerSlots, DiarizerCannotBeTheDictationModel) {
    const std::string diarizer = model("d.gguf", {{"roles", "diarize"}});
    load("d", diarizer, "diarizer", "user", 8);
    // This request is refused without touching any slot, so "d" and its 8 bytes remain. A load
    // that fails, as in the cases further down, empties its slot instead.
    const auto m = load("x", diarizer, "diarizer", "dictation", 1);
    EXPECT_EQ(m[0], status(k_null, k_null, "d", k_null, k_null, 8)); // the diarizer slot keeps its model
    EXPECT_EQ(m[1], reply_error("speech", "x is not a speech-to-text model, so it cannot be the dictation model"));
    EXPECT_TRUE(log_lines().size() == 1u); // only the first load's line
}

// The setup is a function because the scratch directory exists only once the test runs, and the
// expected warning usually contains the path inside it.
struct LoadFailure {
    const char *name;
    std::string role;
    // Path of the file to load and the warning expected, given the scratch directory.
    std::function<std::pair<std::string, std::string>(const velora_test::TempDir &)> setup;
};

// GoogleTest finds this overload by argument lookup and prints the case name; without it a failure
// would show the parameter as raw bytes.
void PrintTo(const LoadFailure &c, std::ostream *os) { *os << c.name; }

class WorkerLoadFailure : public ::testing::TestWithParam<LoadFailure> {};

// A failed load empties its slot (never keeping the old model), logs one warning and answers with
// the status and the user-facing text.
TEST_P(WorkerLoadFailure, EmptiesTheSlotAndAnswers) {
    const auto &c = GetParam();
    velora_test::TempDir dir;
    DoubleHelper helper;
    // Both roles are listed so that the same file fills whichever slot the case is about to fail
    // on.
    const std::string good = write_double_model(dir, "good.gguf", {{"roles", "asr,diarize"}});
    // The slot has to be occupied first: the null ids and the total of 0 below then show that the
    // old model was dropped.
    helper.load_ok("old", good, c.role, "user", 4);
    const auto [path, warning] = c.setup(dir);
    helper.load("new", path, c.role, "user", 4);
    const auto m = helper.until_reply();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], status(k_null, k_null, k_null, k_null, k_null, 0));
    EXPECT_EQ(m[1], reply_error("speech", k_load_failed));
    EXPECT_EQ(helper.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper.child().stderr_lines());
    // The first line belongs to the successful load of "old", the second is the failure's single
    // warning.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "WARN vorn_speech " + warning);
}

// The path appears twice, once in the outer message and once in the inner one. For a path p, the
// kind "model file not found: " and status 3 this gives "speech: load p: model file not found:
// load p: ", then the status text and " (status 3)".
std::string load_error(const std::string &path, const std::string &kind, int status) {
    return "speech: load " + path + ": " + kind + "load " + path + ": " + status_text(status) + " (status " +
           std::to_string(status) + ")";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerLoadFailure,
    ::testing::Values(
        LoadFailure{"missing_file", "stt",
                    [](const velora_test::TempDir &d) {
                        // The path is only named and no file is created there.
                        const std::string p = d.file("missing.gguf");
                        return std::make_pair(p, load_error(p, "model file not found: ", 3));
                    }},
        LoadFailure{"not_a_model", "stt",
                    [](const velora_test::TempDir &d) {
                        const std::string p = d.write("junk.gguf", "this is not a model file");
                        return std::make_pair(p, load_error(p, "model load failed: ", 4));
                    }},
        LoadFailure{"unknown_architecture", "diarizer",
                    [](const velora_test::TempDir &d) {
                        // Unlike the junk text above, this is a well-formed GGUF file whose
                        // architecture no family claims, which is reported as status 5 instead of
                        // 4.
                        velora_test::GgufFixture f;
                        f.set_str("general.architecture", "no_such_family");
                        const std::string p = d.file("other.gguf");
                        EXPECT_TRUE(f.write(p));
                        return std::make_pair(p, load_error(p, "model load failed: ", 5));
                    }},
        LoadFailure{"nul_in_path", "stt",
                    [](const velora_test::TempDir &d) {
                        // The NUL is appended as a one-character string because a C string literal
                        // would end at it. Its zero-based position equals the length of the part
                        // before it, so the warning ends with that length.
                        const std::string p = d.file("a") + std::string(1, '\0') + "b";
                        return std::make_pair(p, "speech: load " + p +
                                                     ": string contains an interior NUL byte: nul "
                                                     "byte found in provided data at position: " +
                                                     std::to_string(d.file("a").size()));
                    }},
        LoadFailure{"session_fails", "stt",
                    [](const velora_test::TempDir &d) {
                        // Here the file itself loads and creating the session fails, so the
                        // warning names the id "new" and not the path.
                        const std::string p = write_double_model(d, "s.gguf", {{"session_status", "7"}});
                        return std::make_pair(p, "speech: session for new: out of memory: session init: " +
                                                     status_text(7) + " (status 7)");
                    }},
        LoadFailure{"diarizer_as_speech_model", "stt",
                    [](const velora_test::TempDir &d) {
                        const std::string p = write_double_model(d, "d.gguf", {{"roles", "diarize"}});
                        return std::make_pair(p, "speech: session for new: unsupported role: session init: " +
                                                     status_text(20) + " (status 20)");
                    }},
        LoadFailure{"speech_model_as_diarizer", "diarizer",
                    [](const velora_test::TempDir &d) {
                        // Without a roles key the double model serves speech-to-text only, so the
                        // diarize session is refused with the same status 20 as the opposite
                        // mismatch above.
                        const std::string p = write_double_model(d, "s.gguf");
                        return std::make_pair(p, "speech: diarize session for new: unsupported role: diarize "
                                                 "session init: " +
                                                     status_text(20) + " (status 20)");
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerSlots, ReloadReadsTheFileAgainUnlessTheOtherSlotHoldsTheId) {
    const std::string path = model("a.gguf");
    load("a", path, "stt", "user", 3);
    // With the file gone, a load can succeed only by sharing weights that are already in memory.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(load("a", path, "stt", "dictation", 3)[1], reply_ok()); // shared
    EXPECT_EQ(load("a", path, "stt", "user", 3)[1], reply_ok());      // shared with the dictation slot
    helper_.unload("stt", "dictation");
    // The unload's status and reply must be taken here, or the next load would read them as its
    // own answer.
    helper_.until_reply();
    // The user slot still holds "a" itself, but only the other slot counts for sharing. The load
    // therefore goes to the missing file, fails, and leaves the user slot empty.
    const auto m = load("a", path, "stt", "user", 3); // read again: the file is gone
    EXPECT_EQ(m[0], status(k_null, k_null, k_null, k_null, k_null, 0));
    EXPECT_EQ(m[1], reply_error("speech", k_load_failed));
}

} // namespace
