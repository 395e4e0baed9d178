// Live sessions of vorn-speech on the scripted whisper model. Whisper does not stream, so the audio
// is buffered and transcribed in pieces cut at pauses: level events for the packets, the committed
// text after every piece, and at the end the last piece and one result on the session's time line.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "double_helper.h"
#include "helper/json_out.h"
#include "whisper_script.h"

namespace {

using vorn_test::HelperSession;
using vorn_test::Json;
using vorn_test::live_result_of;
using vorn_test::piece_segments;
using vorn_test::reply_ok;
using vorn_test::script_result;

constexpr size_t k_packet = 1600; // 100 ms

const Json k_started = Json{{"op", "live"}, {"event", {{"t", "started"}}}};

Json text_event(const std::string &committed, double elapsed) {
    return Json{{"op", "live"},
                {"event", {{"t", "text"}, {"committed", committed}, {"tentative", ""}, {"elapsedSeconds", elapsed}}}};
}

float rms_of(const std::vector<float> &packet) {
    float sum = 0.0f;
    for (float v : packet)
        sum += v * v;
    return std::sqrt(sum / static_cast<float>(packet.size()));
}

Json concat(std::initializer_list<Json> lists) {
    Json out = Json::array();
    for (const auto &l : lists)
        out.insert(out.end(), l.begin(), l.end());
    return out;
}

class WhisperLive : public ::testing::Test {
  protected:
    void SetUp() override { helper_.load_ok("w", vorn_test::write_whisper_script(dir_)); }

    void start(const Json &language = nullptr) {
        helper_.send(Json{{"op", "live_start"}, {"run", 3}, {"language", language}});
        EXPECT_EQ(helper_.next(), k_started);
    }

    // n packets of noise, or of digital silence.
    void sound(int n) {
        for (int i = 0; i < n; ++i)
            packet(vorn_test::noise(k_packet, 0.5f, seed_++));
    }
    void pause(int n) {
        for (int i = 0; i < n; ++i)
            packet(std::vector<float>(k_packet, 0.0f));
    }
    void packet(const std::vector<float> &samples) {
        rms_.insert(rms_of(samples));
        helper_.send_pcm(samples);
    }

    // Ends the session: the messages up to the reply, with the level events checked and removed.
    std::vector<Json> finish() {
        helper_.send(Json{{"op", "live_end"}});
        std::vector<Json> out;
        for (const auto &m : helper_.until_reply()) {
            if (m["op"] == "live" && m["event"]["t"] == "level") {
                EXPECT_EQ(rms_.count(static_cast<float>(m["event"]["rms"].get<double>())), 1u) << m;
                continue;
            }
            out.push_back(m);
        }
        return out;
    }

    velora_test::TempDir dir_;
    HelperSession helper_{vorn_test::real_helper()};
    uint32_t seed_ = 1;
    std::set<float> rms_;
};

// Two pauses, each reached with more than 4 s in the buffer, cut a piece in the middle of their
// first silent 160 ms (after 65280 and 65600 samples); the 1.12 s left at the end are the last piece.
TEST_F(WhisperLive, ChunkedPiecesEndAtPauses) {
    start();
    // Once 100 ms have passed since "started", the next packet gives a level event with its rms.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto first = vorn_test::noise(k_packet, 0.5f, 99);
    packet(first);
    EXPECT_EQ(helper_.child().read_json(),
              R"({"op":"live","event":{"t":"level","rms":)" + vorn::json::format_f32(rms_of(first)) + "}}");
    sound(39);
    pause(2); // flush: 65280 samples, 1920 left
    pause(3);
    sound(36);
    pause(2); // flush: 65600 samples, 1920 left
    sound(10);
    const auto m = finish();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], text_event("Hi Yo", (65280 + 1920) / 16000.0));
    EXPECT_EQ(m[1], text_event("Hi Yo Hi Yo", (65280 + 65600 + 1920) / 16000.0));
    EXPECT_EQ(live_result_of(m[2], 9.3), script_result("Hi Yo Hi Yo Hi Yo", "de",
                                                       concat({piece_segments(0, 65280), piece_segments(65280, 65600),
                                                               piece_segments(130880, 17920)})));
    EXPECT_EQ(m[3], reply_ok());
    // The model does not stream: the session ran in chunked mode.
    EXPECT_EQ(helper_.child().wait(), 0);
    const auto lines = vorn_test::helper_lines(helper_.child().stderr_lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "INFO vorn_speech speech: live session 9.3s (chunked), 6 segments, 0 words");
}

// A rest under half a second is not transcribed but counts in the audio; the named language reaches
// the runs (no detection). An offline run on the model afterwards is unaffected.
TEST_F(WhisperLive, ChunkedShortRestIsDropped) {
    start("fr");
    sound(40);
    pause(2);
    sound(3); // 6720 samples left at the end
    const auto m = finish();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], text_event("Hi Yo", 4.2));
    EXPECT_EQ(live_result_of(m[1], 4.5), script_result("Hi Yo", nullptr, piece_segments(0, 65280)));
    EXPECT_EQ(m[2], reply_ok());

    helper_.transcribe(4, Json::object(), vorn_test::noise(16000, 0.5f));
    const auto offline = helper_.until_reply();
    ASSERT_EQ(offline.size(), 4u);
    EXPECT_EQ(offline[2]["event"]["result"]["text"], "Hi Yo");
    EXPECT_EQ(offline[2]["event"]["result"]["language"], "de");
    EXPECT_EQ(offline[3], reply_ok());
}

TEST_F(WhisperLive, ChunkedWithoutAudio) {
    start();
    const auto m = finish();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(live_result_of(m[0], 0.0), script_result("", nullptr, Json::array()));
    EXPECT_EQ(m[1], reply_ok());
}

} // namespace
