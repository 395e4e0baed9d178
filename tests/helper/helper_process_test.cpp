// vorn-speech as the application drives it: a child process, frames in, frames out, exit status
// and standard-error lines checked.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "helper_child.h"

namespace {

using vorn_test::ChildOptions;
using vorn_test::frame_bytes;
using vorn_test::HelperChild;
using vorn_test::json_frame;
using vorn_test::pcm_frame;

// Runs the helper as a child process and checks what can be seen from outside: its JSON frames,
// its exit status and its standard-error lines. The usual order is to read the ready message, send
// commands, call wait, and only then look at the remaining frames and the log. The constants hold
// exact bytes, so a changed key order, null field or version string fails these tests. No model is
// loaded here, so a live start, or a transcription with its audio, is answered with the
// no_speech_model error.
const std::string k_ready = R"({"op":"ready","engine":"vorn-speech 0.1.0, velora 0.6.0"})";
// An unload sends this status first and its reply second, even when nothing was loaded, so the
// tests expect the two as a pair.
const std::string k_empty_status =
    R"({"op":"status","status":{"sttModelId":null,"stt":null,"diarizerModelId":null,"dictationModelId":null,)"
    R"("dictation":null,"residentBytes":0}})";
const std::string k_reply_ok = R"({"op":"reply","error":null})";
const std::string k_no_speech_model = R"({"op":"reply","error":{"code":"no_speech_model"}})";
const std::string k_unload = R"({"op":"unload","role":"stt","slot":"user"})";
// Logged when the worker ends in order. The tests compare whole lists of lines, so they also
// notice when it is absent, as after a failed write.
const std::string k_worker_exiting = "INFO vorn_speech speech helper: worker exiting";

std::string warn(const std::string &message) { return "WARN vorn_speech " + message; }

// Covers only frames the test has not read itself, and is empty until wait has run. A ready
// message taken with read_json is therefore not in the list.
std::vector<std::string> bodies(const HelperChild &child) {
    std::vector<std::string> out;
    for (const auto &f : child.remaining()) {
        EXPECT_EQ(f.kind, 0);
        out.push_back(f.body);
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(HelperProcess, ReadyFrameComesFirstByteForByte) {
    HelperChild child;
    const auto first = child.read_frame();
    ASSERT_TRUE(first.has_value());
    // Both sides are built as full frames, so the kind byte is compared along with the text.
    EXPECT_EQ(frame_bytes(first->kind, first->body), json_frame(k_ready));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.remaining().empty());
    EXPECT_EQ(child.stderr_lines(), Lines{k_worker_exiting});
}

TEST(HelperProcess, EndOfInputRunsQueuedJobsThenExits) {
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    // Input closes right behind the commands: every queued job is still answered, in order.
    child.write(json_frame(k_unload) + json_frame(R"({"op":"unload","role":"diarizer","slot":"dictation"})") +
                json_frame(R"({"op":"live_start","run":4})"));
    EXPECT_EQ(child.wait(), 0);
    // Five frames for three commands: a status and a reply for each unload, and a single error
    // reply for the live start.
    EXPECT_EQ(bodies(child), (Lines{k_empty_status, k_reply_ok, k_empty_status, k_reply_ok, k_no_speech_model}));
    EXPECT_EQ(child.stderr_lines(), Lines{k_worker_exiting});
}

struct ReaderErrorCase {
    const char *name;
    std::string bytes;
    std::string warning;
    bool ends_input; // the broken frame is cut by the end of input, so nothing follows it
};

// GoogleTest prints the parameter through this function, so a failure shows the case name instead
// of a dump of the frame bytes.
void PrintTo(const ReaderErrorCase &c, std::ostream *os) { *os << c.name; }

class HelperReaderError : public ::testing::TestWithParam<ReaderErrorCase> {};

// Every unreadable frame is logged once and ends the process in order; commands behind it are not
// served, and the worker still says goodbye.
TEST_P(HelperReaderError, LogsAndShutsDownInOrder) {
    const auto &c = GetParam();
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    // An unload placed behind a cut frame would supply its missing bytes: "header_only" announces
    // 8 bytes and has none, so the next frame would become its body. The second unload is
    // therefore added only behind complete frames.
    child.write(json_frame(k_unload) + c.bytes + (c.ends_input ? "" : json_frame(k_unload)));
    EXPECT_EQ(child.wait(), 0);
    // One pair only: the unload ahead of the bad frame is still answered, the one behind it is
    // not.
    EXPECT_EQ(bodies(child), (Lines{k_empty_status, k_reply_ok}));
    EXPECT_EQ(child.stderr_lines(), (Lines{warn("speech helper: bad frame from app: " + c.warning), k_worker_exiting}));
}

// The names become part of the test names, so they must be unique and keep to letters, digits and
// underscores. In "header_only", replace sets the lowest length byte to 8 on a frame that has no
// body.
INSTANTIATE_TEST_SUITE_P(
    Frames, HelperReaderError,
    ::testing::Values(
        ReaderErrorCase{"unknown_kind", frame_bytes(2, std::string(10, 'x')), "unknown frame kind 2", false},
        ReaderErrorCase{"unknown_kind_255", frame_bytes(255, ""), "unknown frame kind 255", false},
        ReaderErrorCase{"misaligned_pcm", frame_bytes(1, "123456"), "pcm frame not f32-aligned", false},
        ReaderErrorCase{"short_header", std::string("\x05\x00\x00", 3), "unexpected end of file", true},
        ReaderErrorCase{"one_header_byte", std::string("\x05", 1), "unexpected end of file", true},
        ReaderErrorCase{"short_body", json_frame(k_unload).substr(0, 20), "failed to fill whole buffer", true},
        ReaderErrorCase{"header_only", frame_bytes(1, "").replace(0, 1, "\x08"), "failed to fill whole buffer", true},
        // A header announcing 4 GiB followed by a few bytes: a short body, not a 4 GiB allocation.
        ReaderErrorCase{"lying_length", std::string("\xff\xff\xff\xff\x01", 5) + std::string(100000, 'x'),
                        "failed to fill whole buffer", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A bad message differs from a bad frame: its length was sound, so the reader knows where the next
// frame starts and can go on. The unload at the end proves that it does.
TEST(HelperProcess, BadMessagesAreLoggedAndSkipped) {
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    child.send_json(R"({"op":"hello"})");
    child.send_json(""); // an empty JSON frame
    // Many JSON parsers quietly keep one of two equal keys; here the message must be refused.
    child.send_json(R"({"op":"cancel","run":1,"run":2})");
    // The object itself is valid; the text after it makes the message bad.
    child.send_json(R"({"op":"unload","role":"stt","slot":"user"} x)");
    child.send_json(k_unload);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(bodies(child), (Lines{k_empty_status, k_reply_ok}));
    const auto lines = child.stderr_lines();
    ASSERT_EQ(lines.size(), 5u);
    // The text lists every operation, so adding or renaming one means changing this line too.
    EXPECT_EQ(lines[0], warn("speech helper: bad message: unknown variant `hello`, expected one of `load`, `unload`, "
                             "`transcribe`, `live_start`, `live_end`, `live_abort`, `cancel`"));
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(lines[i].rfind(warn("speech helper: bad message: "), 0), 0u) << lines[i];
    EXPECT_EQ(lines[2], warn("speech helper: bad message: duplicate field `run`"));
    EXPECT_EQ(lines[4], k_worker_exiting);
}

struct NoAudioCase {
    const char *name;
    std::string after; // what follows the transcribe command
    // The value the warning shows in parentheses: true when the next read gave no error, even if
    // it gave the wrong kind of frame, and false when the frame itself was refused.
    bool read_ok;
};

void PrintTo(const NoAudioCase &c, std::ostream *os) { *os << c.name; }

class HelperTranscribeWithoutAudio : public ::testing::TestWithParam<NoAudioCase> {};

// The recording must be the very next frame; anything else ends the session without a reply.
TEST_P(HelperTranscribeWithoutAudio, EndsTheSession) {
    const auto &c = GetParam();
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    // The trailing unload must stay unanswered. When `after` is empty, that unload is the frame
    // found in place of the audio; a real end of input has its own test below.
    child.write(json_frame(R"({"op":"transcribe","run":7,"options":{}})") + c.after + json_frame(k_unload));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.remaining().empty());
    EXPECT_EQ(child.stderr_lines(), (Lines{warn(std::string("speech helper: transcribe without audio (") +
                                                (c.read_ok ? "true" : "false") + ")"),
                                           k_worker_exiting}));
}

INSTANTIATE_TEST_SUITE_P(Frames, HelperTranscribeWithoutAudio,
                         ::testing::Values(NoAudioCase{"json_command", json_frame(k_unload), true},
                                           NoAudioCase{"bad_json", json_frame("nonsense"), true},
                                           NoAudioCase{"end_of_input", "", true},
                                           NoAudioCase{"unknown_kind", frame_bytes(9, "abc"), false},
                                           NoAudioCase{"misaligned_pcm", frame_bytes(1, "abc"), false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HelperProcess, EndOfInputRightAfterTranscribe) {
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    child.send_json(R"({"op":"transcribe","run":7,"options":{}})");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.remaining().empty());
    // Reaching the end of input is not a read error, so the warning says "true".
    EXPECT_EQ(child.stderr_lines(), (Lines{warn("speech helper: transcribe without audio (true)"), k_worker_exiting}));
}

TEST(HelperProcess, TranscribeTakesTheNextPcmFrameAsItsAudio) {
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    // A recording larger than the 8 KiB input buffer, then a command that must still be read whole.
    std::vector<float> audio(50000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<float>(i % 100) / 100.0f;
    child.send_json(R"({"op":"transcribe","run":7,"options":{"slot":"dictation"},"preview":true})");
    // 50000 samples make a body of 200000 bytes. If any of them were left unread, the unload
    // behind them could not be parsed and answered.
    child.send_pcm(audio);
    child.send_json(k_unload);
    // These replies are read while the input is still open, so the helper must answer without
    // waiting for the end of input.
    EXPECT_EQ(child.read_json(), k_no_speech_model);
    EXPECT_EQ(child.read_json(), k_empty_status);
    EXPECT_EQ(child.read_json(), k_reply_ok);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderr_lines(), Lines{k_worker_exiting});
}

TEST(HelperProcess, AudioAndLiveCommandsWithoutASessionAreHarmless) {
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    child.send_pcm({0.5f, -0.5f});
    child.send_pcm({});
    child.send_json(R"({"op":"live_end","run":9})");
    child.send_json(R"({"op":"live_abort","message":"x"})");
    // Neither run 0 nor run 12 was ever started; cancelling them must give no reply and no
    // warning.
    child.send_json(R"({"op":"cancel","run":0})");
    child.send_json(R"({"op":"cancel","run":12})");
    // A live start whose worker side is gone at once: its audio is dropped, nothing breaks.
    child.send_json(R"({"op":"live_start","run":3,"language":null})");
    child.send_pcm({0.25f});
    child.send_json(R"({"op":"live_end"})");
    child.send_json(k_unload);
    EXPECT_EQ(child.wait(), 0);
    // Only the live start and the unload produce frames. The stray audio, ends, abort and cancels
    // add nothing here or to the log.
    EXPECT_EQ(bodies(child), (Lines{k_no_speech_model, k_empty_status, k_reply_ok}));
    EXPECT_EQ(child.stderr_lines(), Lines{k_worker_exiting});
}

TEST(HelperProcess, CommandsLargerThanTheInputBufferAreRead) {
    HelperChild child;
    ASSERT_EQ(child.read_json(), k_ready);
    // The unload has no use for "pad"; it only makes the message larger than 100000 bytes, and the
    // command must work in spite of it.
    child.send_json(R"({"op":"unload","pad":")" + std::string(100000, 'p') + R"(","role":"stt","slot":"user"})");
    EXPECT_EQ(child.read_json(), k_empty_status);
    EXPECT_EQ(child.read_json(), k_reply_ok);
    EXPECT_EQ(child.wait(), 0);
}

TEST(HelperProcess, FailedWriteEndsTheProcessWithStatusZero) {
    ChildOptions options;
    options.close_stdout_reader = true;
    HelperChild child(options);
    // The ready message cannot be written: one warning, status 0, no SIGPIPE death, no clean-up.
    EXPECT_EQ(child.wait(), 0);
    // The exact list also shows that the worker's exit line is missing on this path.
    EXPECT_EQ(child.stderr_lines(), Lines{warn("speech helper: write to app failed: Broken pipe (os error 32)")});
}

TEST(HelperProcess, MissingStdoutFailsSetUpWithStatusTwo) {
    ChildOptions options;
    options.no_stdout = true;
    HelperChild child(options);
    EXPECT_EQ(child.wait(), 2);
    // This line has no level or target in front, unlike the warnings built by warn, and no exit
    // line follows it.
    EXPECT_EQ(child.stderr_lines(), Lines{"speech helper: could not set up stdout"});
}

} // namespace
