// Live sessions through the test build of the helper: the chunked path (pieces cut at silence),
// the streaming path (the library's stream interface), level events, the result, abort, a replaced
// session and the application going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "double_helper.h"
#include "helper/json_out.h"

namespace {

using vorn_test::DoubleHelper;
using vorn_test::events;
using vorn_test::Json;
using vorn_test::Keys;
using vorn_test::live_result_of;
using vorn_test::noise;
using vorn_test::reply_error;
using vorn_test::reply_ok;
using vorn_test::write_double_model;

// First message of a session that opened. A session that is refused must answer without it, as the
// NoSpeechModel test and the "begin" case check.
const Json k_started = Json{{"op", "live"}, {"event", {{"t", "started"}}}};

// The transcript the test model gives for a piece names the piece number and its sample count, so
// a test can read from the text alone where the audio was cut. For example, "piece1 n=65280" means
// the first cut fell at sample 65280.
std::string piece_text(int piece, size_t n, int ts = 2) {
    return "piece" + std::to_string(piece) + " n=" + std::to_string(n) + " ts=" + std::to_string(ts) + " task=0 lang=-";
}

// `elapsed` counts the audio taken in so far, not the end of the piece just transcribed: a piece
// that ends at 4.08 s is announced with 4.5 when 72000 samples had arrived.
Json text_event(const std::string &committed, const std::string &tentative, double elapsed) {
    return Json{
        {"op", "live"},
        {"event", {{"t", "text"}, {"committed", committed}, {"tentative", tentative}, {"elapsedSeconds", elapsed}}}};
}

// The messages without level events, whose number depends on timing.
std::vector<Json> without_levels(const std::vector<Json> &messages) {
    std::vector<Json> out;
    // The op is tested first so that the event is looked up only on live messages.
    for (const auto &m : messages)
        if (!(m["op"] == "live" && m["event"]["t"] == "level")) out.push_back(m);
    return out;
}

// Sends the session messages without reading anything back, so events queue up until a test
// collects them. gtest builds a new fixture for each test, so no session or loaded model carries
// over between tests.
class Live : public ::testing::Test {
  protected:
    // The id and the file name are fixed, so a second call within one test rewrites the file and
    // loads it under the same id. The tests that loop over both modes rely on this.
    void load(const Keys &keys) { helper_.load_ok("m", write_double_model(dir_, "m.gguf", keys)); }
    // Does not wait for "started", which therefore turns up as the first message of the next read.
    // The run number is fixed at 3, which the cancel test depends on.
    void start(const Json &language = nullptr) {
        helper_.send(Json{{"op", "live_start"}, {"run", 3}, {"language", language}});
    }
    void end() { helper_.send(Json{{"op", "live_end"}}); }
    // Returns what came since the last read, up to and including the reply. In a session that ends
    // well, the reply is last and the message with the result stands just before it.
    std::vector<Json> finish() {
        end();
        return without_levels(helper_.until_reply());
    }

    // Declared before the helper so that it is destroyed after it: the model file's directory
    // outlives the process that loaded the file.
    velora_test::TempDir dir_;
    DoubleHelper helper_;
};

TEST_F(Live, ChunkedFlushesAtAPause) {
    load({{"max_audio_ms", "30000"}});
    start();
    for (int i = 0; i < 4; ++i)
        helper_.send_pcm(noise(16000, 0.5f, static_cast<uint32_t>(i)));
    helper_.send_pcm(std::vector<float>(8000, 0.0f)); // 4 s of sound, then half a second of silence
    const auto m = finish();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], k_started);
    // The first silent 160 ms run of the last 2 s starts 24000 samples in (from 40000): the piece
    // ends in its middle, at 65280; the 6720 samples left at the end are too few to transcribe.
    EXPECT_EQ(m[1], text_event(piece_text(1, 65280), "", 4.5));
    EXPECT_EQ(live_result_of(m[2], 4.5),
              (Json{{"text", piece_text(1, 65280)},
                    {"language", "en"},
                    {"timestamps", "segment"},
                    {"segments", {{{"start", 0.0}, {"end", 4.08}, {"text", piece_text(1, 65280)}}}},
                    {"words", Json::array()}}));
    EXPECT_EQ(m[3], reply_ok());
}

TEST_F(Live, ChunkedWithoutAPauseFlushesWholeWindows) {
    // Ten seconds of unbroken noise offer no silent run to cut at, so the piece can only end where
    // the window is full, at 9 × 16000 = 144000 samples.
    load({{"max_audio_ms", "30000"}});
    start();
    for (int i = 0; i < 10; ++i)
        helper_.send_pcm(noise(16000, 0.5f, static_cast<uint32_t>(i)));
    const auto m = finish();
    // Two pieces are transcribed but only one text event is sent: the piece taken at the end
    // appears in the result alone.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], text_event(piece_text(1, 144000), "", 9.0)); // a full 9 s window, taken whole
    // At the end the last second is transcribed too, on the session's time line.
    const std::string text = piece_text(1, 144000) + " " + piece_text(2, 16000);
    const Json r = live_result_of(m[2], 10.0);
    EXPECT_EQ(r["text"], text);
    ASSERT_EQ(r["segments"].size(), 2u);
    // Times within the second piece are shifted by the 144000 samples before it, so it starts at
    // 9.0 and not at 0.
    EXPECT_EQ(r["segments"][1]["start"], 9.0);
    EXPECT_EQ(r["segments"][1]["end"], 10.0);
}

TEST_F(Live, ChunkedAtTheOneSecondFloor) {
    load({{"max_audio_ms", "4000"}}); // window and minimum are both 16000 samples
    start();
    // Packets do not line up with the window. After the second, 20000 samples are held, 16000 are
    // taken and 4000 stay; the third makes 14000, too few; the fourth makes 24000, so 16000 are
    // taken and 8000 stay. Hence the text events at 20000 / 16000 = 1.25 s and 40000 / 16000 = 2.5
    // s.
    for (int i = 0; i < 4; ++i)
        helper_.send_pcm(noise(10000, 0.5f, static_cast<uint32_t>(i)));
    const auto m = finish();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[1], text_event(piece_text(1, 16000), "", 1.25));
    EXPECT_EQ(m[2], text_event(piece_text(1, 16000) + " " + piece_text(2, 16000), "", 2.5));
    // 8000 samples are left at the end: exactly enough to be transcribed.
    EXPECT_EQ(live_result_of(m[3], 2.5)["text"],
              piece_text(1, 16000) + " " + piece_text(2, 16000) + " " + piece_text(3, 8000));
}

TEST_F(Live, ChunkedEndTranscribesOnlyAHalfSecondOrMore) {
    load({});
    // No audio, 0.4 s and 0.5 s: the limit of 8000 samples is itself included. The three sessions
    // run one after another on the same loaded model, so each must leave the helper ready for the
    // next.
    for (const size_t rest : {0, 6400, 8000}) {
        start();
        if (rest > 0) helper_.send_pcm(std::vector<float>(rest, 0.1f));
        const auto m = finish();
        ASSERT_EQ(m.size(), 3u) << rest;
        EXPECT_EQ(m[0], k_started);
        const Json r = live_result_of(m[1], static_cast<double>(rest) / 16000.0);
        EXPECT_EQ(r["text"], rest == 8000 ? piece_text(1, 8000) : "") << rest;
        EXPECT_EQ(r["segments"].size(), rest == 8000 ? 1u : 0u) << rest;
        // With nothing transcribed there is no language to report, so the field is null rather
        // than a default, while the session still ends with an ok reply.
        EXPECT_EQ(r["language"], rest == 8000 ? Json("en") : Json(nullptr)) << rest;
        EXPECT_EQ(m[2], reply_ok());
    }
}

TEST_F(Live, ChunkedFlushFailureEndsTheSession) {
    load({{"max_audio_ms", "4000"}, {"status", "8"}});
    start();
    // One packet fills the 16000-sample window, so the failing transcription runs at once. No
    // live_end is sent: the error reply has to come by itself and close the session.
    helper_.send_pcm(std::vector<float>(16000, 0.1f));
    const auto m = without_levels(helper_.until_reply());
    EXPECT_EQ(m, (std::vector<Json>{k_started, reply_error("speech", "Transcription failed. Try again.")}));
}

// A piece whose decoding began repeating itself is dropped; the session goes on with the next.
TEST_F(Live, ChunkedDropsARepeatingPiece) {
    load({{"max_audio_ms", "4000"}, {"status", "19"}, {"status_piece", "1"}});
    start();
    helper_.send_pcm(std::vector<float>(16000, 0.1f));
    helper_.send_pcm(std::vector<float>(16000, 0.1f));
    const auto m = finish();
    ASSERT_EQ(m.size(), 5u);
    // The text event is sent even though its piece was dropped, so the elapsed time still moves
    // on; the text is simply empty.
    EXPECT_EQ(m[1], text_event("", "", 1.0));
    EXPECT_EQ(m[2], text_event(piece_text(2, 16000), "", 2.0));
    const Json r = live_result_of(m[3], 2.0);
    EXPECT_EQ(r["text"], piece_text(2, 16000));
    // The dropped piece keeps its place on the time line: the surviving one starts at 1.0, not 0.
    EXPECT_EQ(r["segments"], (Json{{{"start", 1.0}, {"end", 2.0}, {"text", piece_text(2, 16000)}}}));
    EXPECT_EQ(m[4], reply_ok());
    // The child has to exit before its stderr is read; otherwise the warning might not have been
    // written yet.
    helper_.child().close_input();
    EXPECT_EQ(helper_.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper_.child().stderr_lines());
    // Exactly one match shows that the second piece was not dropped as well. The star stands for
    // the library's own wording, which the test leaves open.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                                return vorn_test::glob_match(
                                    "WARN vorn_speech speech: dropped a live piece of 16000 samples: output began "
                                    "repeating before end-of-stream: run: *(status 19)",
                                    l);
                            }),
              1)
        << ::testing::PrintToString(lines);
}

// A packet holding a NaN or an infinity is dropped in both modes; the session goes on without it.
TEST_F(Live, DropsAPacketWithANonFiniteSample) {
    for (const char *streaming : {"0", "1"}) {
        load({{"streaming", streaming}, {"max_audio_ms", "4000"}});
        start();
        std::vector<float> bad(4000, 0.1f);
        // One bad sample inside an otherwise good packet is enough. The first character is
        // compared because `==` on two `const char *` compares addresses, not text.
        bad[1234] = streaming[0] == '1' ? std::nanf("") : INFINITY;
        helper_.send_pcm(std::vector<float>(8000, 0.1f));
        helper_.send_pcm(bad);
        helper_.send_pcm(std::vector<float>(8000, 0.1f));
        const auto m = finish();
        ASSERT_GE(m.size(), 3u) << "streaming " << streaming;
        // The whole packet of 4000 goes, not just the bad sample, and it does not count as elapsed
        // time: 8000 + 8000 samples give 1.0 s, which is one full window when chunked and two
        // words when streaming.
        EXPECT_EQ(live_result_of(m[m.size() - 2], 1.0)["text"], streaming[0] == '1' ? "s1 s2" : piece_text(1, 16000))
            << "streaming " << streaming;
        EXPECT_EQ(m.back(), reply_ok()) << "streaming " << streaming;
    }
    helper_.child().close_input();
    EXPECT_EQ(helper_.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper_.child().stderr_lines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN vorn_speech speech: dropped a live packet of 4000 samples holding a non-finite sample"),
              2)
        << ::testing::PrintToString(lines);
}

// The stand-in's stream hypothesis after `fed` samples: one word per 8000.
std::string hypothesis(int64_t fed) {
    // The division rounds down, so a word appears only once its 8000 samples are complete: 20000
    // samples give "s1 s2" and 40000 give "s1 s2 s3 s4 s5".
    std::string h;
    for (int64_t i = 1; i <= fed / 8000; ++i)
        h += (i > 1 ? " s" : "s") + std::to_string(i);
    return h;
}

TEST_F(Live, StreamingRelaysTheStreamText) {
    load({{"streaming", "1"}, {"timestamps", "3"}});
    start();
    for (int i = 0; i < 10; ++i) {
        helper_.send_pcm(std::vector<float>(4000, 0.1f));
        if (i == 4) helper_.send_pcm({}); // an empty packet feeds nothing
    }
    const auto m = finish();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], k_started);
    std::string committed;
    const auto texts = events(m, "live", "text");
    // The number of text events is not fixed here, so the checks below hold for each event
    // whatever its position.
    ASSERT_FALSE(texts.empty());
    for (const auto &t : texts) {
        const double elapsed = t["elapsedSeconds"];
        // Packets of 4000 samples make each elapsed time a multiple of 0.25 s, which a double
        // holds exactly, so the cast back to samples loses nothing.
        const auto fed = static_cast<int64_t>(elapsed * 16000.0);
        EXPECT_EQ(fed % 4000, 0) << t.dump();
        // The two parts joined without a separator must give the full hypothesis, so the space
        // between them has to belong to one of the parts.
        EXPECT_EQ(t["committed"].get<std::string>() + t["tentative"].get<std::string>(), hypothesis(fed)) << t.dump();
        // `rfind` with position 0 is a "starts with" test: the earlier committed text must be a
        // prefix of the new one.
        EXPECT_EQ(t["committed"].get<std::string>().rfind(committed, 0), 0u) << "committed text only grows";
        committed = t["committed"];
    }
    EXPECT_FALSE(committed.empty());
    const Json r = live_result_of(m[m.size() - 2], 2.5);
    EXPECT_EQ(r["text"], "s1 s2 s3 s4 s5");
    EXPECT_EQ(r["timestamps"], "word");
    EXPECT_EQ(r["language"], "en");
    ASSERT_EQ(r["words"].size(), 5u);
    // Each word spans 8000 samples, or 0.5 s, so the fifth runs from 4 × 0.5 = 2.0 to 2.5.
    EXPECT_EQ(r["words"][4], (Json{{"start", 2.0}, {"end", 2.5}, {"text", "s5"}}));
    EXPECT_EQ(r["segments"], (Json{{{"start", 0.0}, {"end", 2.5}, {"text", "s1 s2 s3 s4 s5"}}})); // from the words
    EXPECT_EQ(m.back(), reply_ok());

    // The stream is gone: offline runs on the model are accepted again.
    helper_.transcribe(4, Json::object(), std::vector<float>(16000, 0.1f));
    EXPECT_EQ(helper_.until_reply().back(), reply_ok());
}

// One way for a stream to fail: the model keys that provoke it, whether "started" is still sent
// before the error, and the message the reply must carry.
struct StreamFailure {
    const char *name;
    Keys keys;
    Json language;
    bool started;
    std::string message;
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const StreamFailure &c, std::ostream *os) { *os << c.name; }

class LiveStreamFailure : public ::testing::TestWithParam<StreamFailure> {};

TEST_P(LiveStreamFailure, EndsTheSessionAndFreesTheModel) {
    const auto &c = GetParam();
    velora_test::TempDir dir;
    DoubleHelper helper;
    // A copy, since the parameter is const and every case needs streaming switched on.
    Keys keys = c.keys;
    keys["streaming"] = "1";
    helper.load_ok("m", write_double_model(dir, "m.gguf", keys));
    helper.send(Json{{"op", "live_start"}, {"run", 3}, {"language", c.language}});
    for (int i = 0; i < 3; ++i)
        helper.send_pcm(std::vector<float>(8000, 0.1f));
    // In the cases that fail early, packets and this live_end reach a session that is already
    // over. They must not cause an error reply of their own, because the transcription below would
    // read it in place of its own reply.
    helper.send(Json{{"op", "live_end"}});
    auto m = without_levels(helper.until_reply());
    EXPECT_EQ(m.back(), reply_error("speech", c.message));
    EXPECT_EQ(!m.empty() && m[0] == k_started, c.started);
    // A failed session sends no result, not even a partial one.
    EXPECT_TRUE(events(m, "live", "done").empty());
    helper.transcribe(4, Json::object(), std::vector<float>(16000, 0.1f));
    EXPECT_EQ(helper.until_reply().back(), reply_ok());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveStreamFailure,
    ::testing::Values(
        StreamFailure{"begin",
                      {{"languages", "en"}},
                      "fr",
                      false,
                      "This speech model does not support these settings. Change them, or pick another model."},
        StreamFailure{
            "feed", {{"feed_fail_at", "2"}, {"feed_status", "8"}}, nullptr, true, "Transcription failed. Try again."},
        StreamFailure{"finalize",
                      {{"finalize_status", "7"}},
                      nullptr,
                      true,
                      "This Mac ran out of memory while transcribing. Close other apps and try again."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Live, NoSpeechModel) {
    start();
    helper_.send_pcm(std::vector<float>(1600, 0.1f));
    end();
    // The full message list is compared, level events included: no "started" comes first, and the
    // packet and live_end sent after the refusal add nothing before the reply.
    EXPECT_EQ(helper_.until_reply(), std::vector<Json>{reply_error("no_speech_model")});
}

TEST_F(Live, AbortRepliesWithItsMessage) {
    for (const char *streaming : {"0", "1"}) {
        load({{"streaming", streaming}});
        start();
        helper_.send_pcm(std::vector<float>(4000, 0.1f)); // too little for any text
        helper_.send(Json{{"op", "live_abort"}, {"message", "x"}});
        // The message given with the abort comes back unchanged as the error text, and no result
        // is sent in either mode.
        EXPECT_EQ(without_levels(helper_.until_reply()), (std::vector<Json>{k_started, reply_error("speech", "x")}))
            << "streaming " << streaming;
    }
}

TEST_F(Live, ANewLiveStartEndsTheOpenSession) {
    load({});
    start();
    helper_.send_pcm(std::vector<float>(16000, 0.1f));
    start();
    helper_.send_pcm(std::vector<float>(8000, 0.1f));
    // Reading stops at the first session's reply. The "started" that follows belongs to the second
    // session and is left for `finish()`.
    EXPECT_EQ(without_levels(helper_.until_reply()),
              (std::vector<Json>{k_started, reply_error("speech", "app exited")}));
    const auto m = finish();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], k_started);
    EXPECT_EQ(live_result_of(m[1], 0.5)["text"], piece_text(1, 8000)); // only the second session's audio
}

TEST_F(Live, CancelDoesNotReachALiveSession) {
    load({});
    start();
    helper_.send_pcm(std::vector<float>(8000, 0.1f));
    // The run number matches the one the session was started with, so the cancel is ignored
    // because the session is live, not because the number is unknown.
    helper_.send(Json{{"op", "cancel"}, {"run", 3}});
    const auto m = finish();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(live_result_of(m[1], 0.5)["text"], piece_text(1, 8000));
    EXPECT_EQ(m[2], reply_ok());
}

TEST_F(Live, ClosingInputEndsTheSessionWithAppExited) {
    load({{"streaming", "1"}});
    start();
    // Reading "started" first makes sure the session is open before the input ends, and leaves
    // only later messages for the check below.
    EXPECT_EQ(helper_.next(), k_started);
    helper_.send_pcm(std::vector<float>(1600, 0.1f));
    EXPECT_EQ(helper_.child().wait(), 0);
    std::vector<Json> rest;
    for (const auto &f : helper_.child().remaining())
        rest.push_back(Json::parse(f.body));
    EXPECT_EQ(without_levels(rest), std::vector<Json>{reply_error("speech", "app exited")});
}

TEST_F(Live, LevelEventsCarryTheRmsAtMostEvery100Ms) {
    load({});
    start();
    EXPECT_EQ(helper_.next(), k_started);
    // Once 100 ms have passed since "started", the next packet gives a level event.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<float> packet(1600);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
    // Summed in float and in sample order, because the event is compared as raw text: a double
    // accumulator could round differently in the last digit.
    float sum = 0.0f;
    for (float v : packet)
        sum += v * v;
    const float rms = std::sqrt(sum / 1600.0f);
    // Taken before the first packet, so the measured span covers every level event. With the first
    // one already read, n more need at least n × 100 ms, which gives the limit below. A burst
    // handled quickly may yield none at all.
    const auto sent = std::chrono::steady_clock::now();
    helper_.send_pcm(packet);
    EXPECT_EQ(helper_.child().read_json(),
              R"({"op":"live","event":{"t":"level","rms":)" + vorn::json::format_f32(rms) + "}}");
    // A burst of packets: level events no closer than 100 ms to each other.
    for (int i = 0; i < 40; ++i)
        helper_.send_pcm(std::vector<float>(800, 0.2f));
    end();
    const auto m = helper_.until_reply();
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    const auto levels = events(m, "live", "level");
    EXPECT_LE(static_cast<long>(levels.size()),
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100);
    // Added up sample by sample instead of using 0.2 directly, since 800 float additions leave a
    // rounding error that the reported value shares. Casting the parsed double back to float makes
    // the exact comparison possible.
    float burst_sum = 0.0f;
    for (int i = 0; i < 800; ++i)
        burst_sum += 0.2f * 0.2f;
    const float burst_rms = std::sqrt(burst_sum / 800.0f);
    for (const auto &l : levels)
        EXPECT_EQ(static_cast<float>(l["rms"].get<double>()), burst_rms);
    EXPECT_EQ(m.back(), reply_ok());
}

} // namespace
