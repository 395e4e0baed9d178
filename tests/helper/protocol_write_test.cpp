// Writing the helper's messages: key order, null rules and number forms, message by message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helper/json_out.h"
#include "helper/protocol.h"

namespace {

using namespace vorn;

// Builds sample messages and compares the output of encode_message with the expected JSON as whole
// strings, so a change in key order, spacing, null handling or number form fails the test. The
// helpers event, live and reply wrap an inner value in the outer message, and cases collects the
// messages with their expected text and a name that is shown on failure. The second test checks
// the number formatters for both precisions directly, by their text and by reading that text back.
struct Written {
    const char *name;
    FromHelper message;
    std::string json;
};

FromHelper event(TranscribeEvent e) { return FromHelper{FromHelper::Event{std::move(e)}}; }
FromHelper live(LiveEvent e) { return FromHelper{FromHelper::Live{std::move(e)}}; }
// Passing nullopt means success: the error key is still written, as null, instead of being left
// out.
FromHelper reply(std::optional<ReplyError> e) { return FromHelper{FromHelper::Reply{std::move(e)}}; }

// Fills every part of a result so that its whole layout shows in the "done" row. The braces set
// members by position, so reordering members in these structs would change the sample's meaning or
// stop it from compiling.
TranscribeResult sample_result() {
    TranscribeResult r;
    r.text = "hi there";
    r.language = "en";
    r.timestamps = TimestampLevel::word;
    r.segments = {{0.5, 1.25, "hi there", 0u}};
    r.words = {{0.5, 0.75, "hi", 0u}, {0.8, 1.25, "there", 1u}};
    r.speakers = {{0.0, 0.9, 0}, {0.9, 2.0, 1}};
    r.speaker_count = 2;
    // The figures agree with each other: 2.0 s of audio in 150 ms is 2.0 / 0.15, or
    // 13.333333333333334 times real time. The factor is supplied here, so the encoder is tested on
    // writing it, not on working it out.
    r.stats = {2.0, 150, 13.333333333333334, 40};
    return r;
}

// JSON has no form for NaN or infinity, so both are expected as null.
const double k_nan = std::numeric_limits<double>::quiet_NaN();
const double k_inf = std::numeric_limits<double>::infinity();

std::vector<Written> cases() {
    SttCapabilities caps{{"en", "de"}, true, false, true, TimestampLevel::segment};
    // The dictation capabilities have the three flags of caps reversed and no languages, so mixing
    // up the two models, or two neighbouring flags, would show in the text.
    SpeechStatus full{"a", caps, "d", "b", SttCapabilities{{}, false, true, false, TimestampLevel::none}, 123};
    TranscribeResult empty_result;
    return {
        {"ready", FromHelper{FromHelper::Ready{"vorn-speech 0.1.0, velora 0.6.0"}},
         R"({"op":"ready","engine":"vorn-speech 0.1.0, velora 0.6.0"})"},
        {"status_empty", FromHelper{FromHelper::Status{SpeechStatus{}}},
         R"({"op":"status","status":{"sttModelId":null,"stt":null,"diarizerModelId":null,"dictationModelId":null,"dictation":null,"residentBytes":0}})"},
        {"status_full", FromHelper{FromHelper::Status{full}},
         R"({"op":"status","status":{"sttModelId":"a","stt":{"languages":["en","de"],"supportsLanguageDetect":true,"supportsTranslate":false,"supportsStreaming":true,"timestamps":"segment"},"diarizerModelId":"d","dictationModelId":"b","dictation":{"languages":[],"supportsLanguageDetect":false,"supportsTranslate":true,"supportsStreaming":false,"timestamps":"none"},"residentBytes":123}})"},
        {"progress", event({TranscribeEvent::Progress{27.0, 60.5}}),
         R"({"op":"event","event":{"t":"progress","processedSeconds":27.0,"totalSeconds":60.5}})"},
        {"progress_not_finite", event({TranscribeEvent::Progress{k_nan, k_inf}}),
         R"({"op":"event","event":{"t":"progress","processedSeconds":null,"totalSeconds":null}})"},
        {"partial", event({TranscribeEvent::Partial{{{0.5, 1.25, "hi", std::nullopt}}, {{0.5, 1.25, "hi", 0u}}}}),
         R"({"op":"event","event":{"t":"partial","segments":[{"start":0.5,"end":1.25,"text":"hi"}],"words":[{"start":0.5,"end":1.25,"text":"hi","speaker":0}]}})"},
        {"partial_empty", event({TranscribeEvent::Partial{}}),
         R"({"op":"event","event":{"t":"partial","segments":[],"words":[]}})"},
        {"stage", event({TranscribeEvent::Stage{"speakers"}}),
         R"({"op":"event","event":{"t":"stage","stage":"speakers"}})"},
        {"done", event({TranscribeEvent::Done{sample_result()}}),
         R"({"op":"event","event":{"t":"done","result":{"text":"hi there","language":"en","timestamps":"word","segments":[{"start":0.5,"end":1.25,"text":"hi there","speaker":0}],"words":[{"start":0.5,"end":0.75,"text":"hi","speaker":0},{"start":0.8,"end":1.25,"text":"there","speaker":1}],"speakers":[{"start":0.0,"end":0.9,"speaker":0},{"start":0.9,"end":2.0,"speaker":1}],"speakerCount":2,"stats":{"audioSeconds":2.0,"durationMs":150,"realtimeFactor":13.333333333333334,"diarizeMs":40}}}})"},
        {"done_empty", event({TranscribeEvent::Done{empty_result}}),
         R"({"op":"event","event":{"t":"done","result":{"text":"","language":null,"timestamps":"none","segments":[],"words":[],"speakers":[],"speakerCount":0,"stats":{"audioSeconds":0.0,"durationMs":0,"realtimeFactor":0.0,"diarizeMs":0}}}})"},
        {"event_error", event({TranscribeEvent::Error{"x"}}), R"({"op":"event","event":{"t":"error","message":"x"}})"},
        {"live_started", live({LiveEvent::Started{}}), R"({"op":"live","event":{"t":"started"}})"},
        {"live_level", live({LiveEvent::Level{0.1f}}), R"({"op":"live","event":{"t":"level","rms":0.1}})"},
        {"live_level_nan", live({LiveEvent::Level{std::nanf("")}}),
         R"({"op":"live","event":{"t":"level","rms":null}})"},
        {"live_text", live({LiveEvent::Text{"hello", "wor", 1.5}}),
         R"({"op":"live","event":{"t":"text","committed":"hello","tentative":"wor","elapsedSeconds":1.5}})"},
        {"live_warning", live({LiveEvent::Warning{"w"}}), R"({"op":"live","event":{"t":"warning","message":"w"}})"},
        {"live_done", live({LiveEvent::Done{empty_result}}),
         R"({"op":"live","event":{"t":"done","result":{"text":"","language":null,"timestamps":"none","segments":[],"words":[],"speakers":[],"speakerCount":0,"stats":{"audioSeconds":0.0,"durationMs":0,"realtimeFactor":0.0,"diarizeMs":0}}}})"},
        {"live_error", live({LiveEvent::Error{"e"}}), R"({"op":"live","event":{"t":"error","message":"e"}})"},
        {"reply_ok", reply(std::nullopt), R"({"op":"reply","error":null})"},
        {"reply_cancelled", reply(ReplyError{ReplyError::Cancelled{}}),
         R"({"op":"reply","error":{"code":"cancelled"}})"},
        {"reply_no_model", reply(ReplyError{ReplyError::NoSpeechModel{}}),
         R"({"op":"reply","error":{"code":"no_speech_model"}})"},
        {"reply_no_diarizer", reply(ReplyError{ReplyError::NoDiarizer{}}),
         R"({"op":"reply","error":{"code":"no_diarizer"}})"},
        {"reply_speech", reply(ReplyError::speech("Transcription failed. Try again.")),
         R"({"op":"reply","error":{"code":"speech","message":"Transcription failed. Try again."}})"},
        {"escaped", reply(ReplyError::speech("a\"b\\c\n\t\x01\x1f/\xC3\xA9")),
         R"({"op":"reply","error":{"code":"speech","message":"a\"b\\c\n\t\u0001\u001f/)"
         "\xC3\xA9"
         R"("}})"},
        {"invalid_utf8",
         reply(ReplyError::speech("a\xff"
                                  "b\xC3")),
         "{\"op\":\"reply\",\"error\":{\"code\":\"speech\",\"message\":\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\"}}"},
    };
}

TEST(ProtocolWrite, EveryMessageInItsExactForm) {
    for (const auto &c : cases())
        EXPECT_EQ(encode_message(c.message), c.json) << c.name;
}

TEST(ProtocolWrite, FloatsAreTheShortestRoundTripText) {
    struct Case {
        double v;
        const char *text;
    };
    // Whole numbers keep a ".0", so they still read as floating-point, and exponents have at least
    // two digits, as in 1e-07. The sign of -0.0 is guarded by the text comparison alone, because
    // -0.0 and 0.0 compare equal when read back.
    const Case doubles[] = {{0.0, "0.0"},
                            {-0.0, "-0.0"},
                            {1.0, "1.0"},
                            {0.1, "0.1"},
                            {1.25, "1.25"},
                            {60.5, "60.5"},
                            {1e21, "1e+21"},
                            {1e-7, "1e-07"},
                            {1.0 / 3, "0.3333333333333333"},
                            {123456789.0, "123456789.0"},
                            {k_nan, "null"},
                            {k_inf, "null"},
                            {-k_inf, "null"},
                            {std::numeric_limits<double>::max(), "1.7976931348623157e+308"}};
    for (const auto &c : doubles) {
        EXPECT_EQ(json::format_f64(c.v), c.text) << c.text;
        // Non-finite values are written as null, which std::stod cannot parse and would throw on.
        if (std::isfinite(c.v)) {
            // Exact equality is intended: the text must lead back to the same double, not to a
            // near one.
            EXPECT_EQ(std::stod(json::format_f64(c.v)), c.v) << c.text;
        }
    }
    struct FCase {
        float v;
        const char *text;
    };
    // Single precision is judged in single precision: 0.1f is "0.1", not 0.10000000149011612.
    const FCase floats[] = {{0.1f, "0.1"},
                            {0.5f, "0.5"},
                            {1.0f, "1.0"},
                            {0.3f, "0.3"},
                            {1e-8f, "1e-08"},
                            {16777216.0f, "16777216.0"},
                            {std::numeric_limits<float>::infinity(), "null"},
                            {std::nanf(""), "null"}};
    for (const auto &c : floats) {
        EXPECT_EQ(json::format_f32(c.v), c.text) << c.text;
        if (std::isfinite(c.v)) {
            // Read back with stof, since the short text is exact for a float only: "0.1" parsed as
            // a double differs from 0.1f.
            EXPECT_EQ(std::stof(json::format_f32(c.v)), c.v) << c.text;
        }
    }
}

} // namespace
