// A few hundred mixed commands sent as fast as they can be written: every job is answered exactly
// once, in order, with the messages its kind allows, and the helper exits cleanly.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "double_helper.h"

namespace {

using vorn_test::DoubleHelper;
using vorn_test::Json;
using vorn_test::reply_error;
using vorn_test::reply_ok;
using vorn_test::write_double_model;

// Generates 300 random commands as one block of input and, beside it, a queue of what each job
// must answer. After the helper has taken the input and exited, its messages are walked in step
// with that queue. Commands that deserve no answer add nothing to the queue, so a stray, missing
// or swapped message puts the walk out of step and fails the test.
struct Expected {
    enum Kind { load, unload, transcribe, live } kind;
    Json dictation_id = nullptr; // the dictation slot after a load or unload
    uint64_t resident = 0;
    bool fails = false; // a load that must fail
    size_t samples = 0; // of a transcription (one piece)
};

TEST(Soak, EveryJobIsAnsweredOnceInOrder) {
    velora_test::TempDir dir;
    // The 4 s limit is 64000 samples at 16 kHz, and the longest clip below has 40999, so each
    // transcription stays in one piece.
    const std::string a = write_double_model(dir, "a.gguf", {{"max_audio_ms", "4000"}});
    const std::string b = write_double_model(dir, "b.gguf", {{"timestamps", "3"}});
    DoubleHelper helper;
    // Stays loaded throughout; its 100 bytes are the base of each resident count below.
    helper.load_ok("a", a, "stt", "user", 100);

    // The fixed seed gives the same commands on each run.
    std::mt19937 gen(2024);
    std::deque<Expected> expected;
    std::string input; // every frame, written at once
    auto command = [&](const Json &j) { input += vorn_test::json_frame(j.dump()); };
    auto pcm = [&](size_t n) { input += vorn_test::pcm_frame(std::vector<float>(n, 0.05f)); };
    // The dictation slot as it should be after the commands so far; each load or unload copies it
    // into its expectation.
    Json dictation = nullptr;
    uint64_t dictation_bytes = 0;
    // Jobs count up from 11, so smaller ids never belong to one.
    uint64_t run = 10;

    for (int i = 0; i < 300; ++i) {
        switch (gen() % 8) {
        case 0: { // load into the dictation slot: shared, fresh, or a missing file
            const int which = static_cast<int>(gen() % 3);
            const std::string id = which == 0 ? "a" : which == 1 ? "b" : "missing";
            command(Json{{"op", "load"},
                         {"id", id},
                         {"path", which == 2   ? dir.file("none.gguf")
                                  : which == 0 ? a
                                               : b},
                         {"role", "stt"},
                         {"size_bytes", 7},
                         {"slot", "dictation"}});
            dictation = which == 2 ? Json(nullptr) : Json(id);
            // Model "a" is already resident, so sharing it adds nothing (100); "b" adds its 7
            // (107). A failed load leaves the slot empty (100), whatever it held before.
            dictation_bytes = which == 1 ? 7 : 0;
            expected.push_back({Expected::load, dictation, 100 + dictation_bytes, which == 2});
            break;
        }
        case 1:
            command(Json{{"op", "unload"}, {"role", "stt"}, {"slot", "dictation"}});
            dictation = nullptr;
            dictation_bytes = 0;
            expected.push_back({Expected::unload, dictation, 100});
            break;
        case 2:
        case 3:
        case 4: { // a one-piece transcription, sometimes cancelled right away
            const size_t n = 1000 + gen() % 40000;
            ++run;
            command(Json{{"op", "transcribe"}, {"run", run}, {"options", Json::object()}, {"preview", gen() % 2 == 0}});
            pcm(n);
            // Aims at this run or the one before it, which may be finished by then; the reader
            // therefore has to accept more than one outcome.
            if (gen() % 4 == 0) command(Json{{"op", "cancel"}, {"run", gen() % 2 ? run : run - 1}});
            expected.push_back({Expected::transcribe, nullptr, 0, false, n});
            break;
        }
        case 5: { // a live session of a few packets
            command(Json{{"op", "live_start"}, {"run", ++run}});
            // Zero to four packets of 0.1 to 1 s each, so a session without audio occurs too.
            for (unsigned p = gen() % 5; p > 0; --p)
                pcm(1600 * (1 + gen() % 10));
            command(Json{{"op", "live_end"}});
            expected.push_back({Expected::live});
            break;
        }
        case 6: // audio with no live session open is dropped
            pcm(320);
            break;
        default:
            // Ids 0 to 2 match no job, so this must neither stop anything nor be answered.
            command(Json{{"op", "cancel"}, {"run", gen() % 3}});
            break;
        }
    }
    helper.child().write(input);
    ASSERT_EQ(helper.child().wait(), 0);

    std::vector<Json> messages;
    for (const auto &f : helper.child().remaining())
        messages.push_back(Json::parse(f.body));
    size_t at = 0;
    // Gives null once the messages run out, so short output fails a comparison instead of reading
    // past the end.
    auto take = [&]() -> Json { return at < messages.size() ? messages[at++] : Json(); };
    const Json user_caps = Json{{"languages", Json::array()},
                                {"supportsLanguageDetect", false},
                                {"supportsTranslate", false},
                                {"supportsStreaming", false},
                                {"timestamps", "segment"}};
    const Json word_caps = Json{{"languages", Json::array()},
                                {"supportsLanguageDetect", false},
                                {"supportsTranslate", false},
                                {"supportsStreaming", false},
                                {"timestamps", "word"}};
    int job = 0, done = 0, cancelled = 0;
    for (const Expected &e : expected) {
        SCOPED_TRACE("job " + std::to_string(job++));
        if (e.kind == Expected::load || e.kind == Expected::unload) {
            const Json status = take();
            ASSERT_EQ(status["op"], "status");
            // Loads and unloads of the dictation slot must leave the user's model alone.
            EXPECT_EQ(status["status"]["sttModelId"], "a");
            EXPECT_EQ(status["status"]["dictationModelId"], e.dictation_id);
            EXPECT_EQ(status["status"]["dictation"], e.dictation_id.is_null() ? Json(nullptr)
                                                     : e.dictation_id == "a"  ? user_caps
                                                                              : word_caps);
            EXPECT_EQ(status["status"]["residentBytes"], e.resident);
            // The status comes before the reply even when the load failed.
            EXPECT_EQ(take(), e.fails ? reply_error("speech", "Could not load this speech model. Try again, or pick "
                                                              "another one.")
                                      : reply_ok());
        } else if (e.kind == Expected::transcribe) {
            // Three endings are allowed: cancelled before any event, cancelled after partial and
            // progress, or done when the cancel was absent or had no effect. Preview is random and
            // not recorded, as the expected messages are the same either way.
            Json m = take();
            if (m == reply_error("cancelled")) {
                ++cancelled;
                continue;
            }
            ASSERT_EQ(m["event"]["t"], "partial");
            EXPECT_EQ(take()["event"]["t"], "progress");
            m = take();
            if (m == reply_error("cancelled")) {
                ++cancelled;
                continue;
            }
            ASSERT_EQ(m["event"]["t"], "done");
            const std::string text = m["event"]["result"]["text"];
            // The double's text names the sample count, which ties the answer to its job. The
            // spaces on both sides keep 1234 from matching 12345.
            EXPECT_NE(text.find(" n=" + std::to_string(e.samples) + " "), std::string::npos) << text;
            EXPECT_EQ(take(), reply_ok());
            ++done;
        } else {
            ASSERT_EQ(take(), (Json{{"op", "live"}, {"event", {{"t", "started"}}}}));
            Json m = take();
            // How many level and text events arrive is left open. A later cancel may name this run
            // as the previous one, yet done is still required.
            while (m["op"] == "live" && (m["event"]["t"] == "level" || m["event"]["t"] == "text"))
                m = take();
            ASSERT_EQ(m["event"]["t"], "done");
            EXPECT_EQ(take(), reply_ok());
        }
    }
    // Catches surplus answers, such as one to dropped audio or to a cancel of an unknown run.
    EXPECT_EQ(at, messages.size()) << "messages after the last reply";
    // Without this the test could pass with each transcription cancelled.
    EXPECT_GT(done, 0);
    // Six of the eight cases queue a job, about 225 in 300 turns.
    EXPECT_GT(expected.size(), 150u);
    (void)cancelled;
}

} // namespace
