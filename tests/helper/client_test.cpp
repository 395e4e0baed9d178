// vorn-client against the test build of the helper and against vorn-speech on a scripted whisper
// model: a WAV file transcribed offline and as a live session, with progress and the transcript
// printed, and its failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "double_helper.h"
#include "fixtures/canary/canary_fixture.h"
#include "fixtures/canary_qwen/canary_qwen_fixture.h"
#include "fixtures/cohere/cohere_fixture.h"
#include "fixtures/cohere_v2/cohere_v2_fixture.h"
#include "fixtures/funasr_nano/funasr_nano_fixture.h"
#include "fixtures/gigaam/gigaam_fixture.h"
#include "fixtures/granite/granite_fixture.h"
#include "fixtures/granite5_ctc/granite5_ctc_fixture.h"
#include "fixtures/granite_nar/granite_nar_fixture.h"
#include "fixtures/medasr/medasr_fixture.h"
#include "fixtures/moonshine/moonshine_fixture.h"
#include "fixtures/moonshine_streaming/moonshine_streaming_fixture.h"
#include "fixtures/moss/moss_fixture.h"
#include "fixtures/nemotron3_diar/nemotron3_fixture.h"
#include "fixtures/parakeet/parakeet_fixture.h"
#include "fixtures/qwen3_asr/qwen3_asr_fixture.h"
#include "fixtures/sensevoice/sensevoice_fixture.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "fixtures/voxtral/voxtral_fixture.h"
#include "vorn-client/helper_link.h"
#include "whisper_script.h"

extern char **environ;

namespace {

using vorn_test::glob_match;
using vorn_test::write_double_model;

struct ClientRun {
    int status = -1;
    std::vector<std::string> out; // standard output, line by line
    std::string err;
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ClientRun run_client(const velora_test::TempDir &dir, std::vector<std::string> args) {
    args.insert(args.begin(), VORN_CLIENT_EXE);
    const std::string out = dir.file("client.out"), err = dir.file("client.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ClientRun r;
    // The helper the client starts inherits its environment (the first of two equal names counts).
    std::vector<std::string> env;
    for (const auto &[k, v] : vorn_test::one_compute_thread())
        env.push_back(k + "=" + v);
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "spawn vorn-client: " << rc;
        return r;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = lines_of(slurp(out));
    r.err = slurp(err);
    return r;
}

// A 16-bit WAV file of interleaved samples.
std::string write_wav(const velora_test::TempDir &dir, const std::string &name, uint32_t rate, uint32_t channels,
                      const std::vector<int16_t> &samples) {
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    std::string b = "RIFF";
    auto put16 = [&](uint32_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put32(36 + bytes);
    b += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    put32(rate * channels * 2);
    put16(channels * 2);
    put16(16);
    b += "data";
    put32(bytes);
    for (int16_t v : samples)
        put16(static_cast<uint16_t>(v));
    return dir.write(name, b);
}

// A 440 Hz tone of `frames` frames at `rate`, in every channel.
std::vector<int16_t> tone(uint32_t rate, uint32_t channels, uint32_t frames, double amplitude = 8000.0) {
    std::vector<int16_t> out;
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lrint(amplitude * std::sin(2.0 * M_PI * 440.0 * i / rate)));
        out.insert(out.end(), channels, v);
    }
    return out;
}

// A 16-bit stereo WAV file at 44.1 kHz holding a tone.
std::string write_wav(const velora_test::TempDir &dir, double seconds) {
    return write_wav(dir, "tone.wav", 44100, 2, tone(44100, 2, static_cast<uint32_t>(seconds * 44100)));
}

bool has_line(const std::vector<std::string> &lines, const std::string &pattern) {
    for (const auto &l : lines)
        if (glob_match(pattern, l)) return true;
    return false;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines)
        s += l + "\n";
    return s;
}

TEST(Client, TranscribesAWavFile) {
    velora_test::TempDir dir;
    const std::string model = write_double_model(dir, "m.gguf", {{"max_audio_ms", "4000"}});
    // 4 s and 50 frames at 44.1 kHz: 64018 samples at 16 kHz, in 1 s pieces (the model takes 4 s)
    // of which the last takes the rest.
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_DOUBLE_EXE, "--model", model, "--wav",
                                         write_wav(dir, 4.0 + 50.0 / 44100.0), "--language", "de"});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    const std::vector<std::string> expected = {
        "audio: */tone.wav, 44100 Hz, 2 channel(s), 16-bit integer, 4.0 s at 16 kHz",
        "helper: vorn-speech 0.1.0, velora 0.6.0",
        "model: " + model + " (timestamps segment, streaming no, languages -)",
        "progress: 1.0 / 4.0 s",
        "progress: 2.0 / 4.0 s",
        "progress: 4.0 / 4.0 s",
        "[0:00.000 -> 0:01.000] piece1 n=16000 ts=2 task=0 lang=de",
        "[0:01.000 -> 0:02.000] piece2 n=16000 ts=2 task=0 lang=de",
        "[0:02.000 -> 0:04.001] piece3 n=32018 ts=2 task=0 lang=de",
        "text: piece1 n=16000 ts=2 task=0 lang=de piece2 n=16000 ts=2 task=0 lang=de piece3 n=32018 ts=2 task=0 "
        "lang=de",
        "language: de",
        "audio 4.0 s, transcribed in * ms (*x realtime)",
    };
    ASSERT_EQ(r.out.size(), expected.size()) << joined(r.out);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(glob_match(expected[i], r.out[i])) << r.out[i];
}

TEST(Client, RunsALiveSession) {
    velora_test::TempDir dir;
    const std::string model = write_double_model(dir, "m.gguf", {{"streaming", "1"}, {"timestamps", "3"}});
    const ClientRun r = run_client(
        dir, {"--helper", VORN_SPEECH_DOUBLE_EXE, "--model", model, "--tone", "2.5", "--live", "--language", "en"});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "live: started")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "live 2.5 s: *s5*")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "[0:00.000 -> 0:02.500] s1 s2 s3 s4 s5")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: s1 s2 s3 s4 s5")) << joined(r.out);
}

TEST(Client, ReportsFailures) {
    velora_test::TempDir dir;
    const std::string wav = write_wav(dir, 0.5);
    const std::string failing = write_double_model(dir, "f.gguf", {{"status", "8"}});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message; // on standard error
    } const cases[] = {
        {{"--model", dir.file("none.gguf"), "--wav", wav},
         1,
         "vorn-client: Could not load this speech model. Try again, or pick another one."},
        {{"--model", failing, "--wav", wav}, 1, "vorn-client: Transcription failed. Try again."},
        {{"--model", failing, "--wav", dir.write("bad.wav", "RIFF")},
         1,
         "vorn-client: */bad.wav: not a RIFF/WAVE file"},
        {{"--model", failing, "--wav", dir.file("none.wav")}, 1, "vorn-client: cannot open */none.wav"},
        {{"--model", failing}, 2, "usage: vorn-client *"},
        {{"--model", failing, "--wav", wav, "--tone", "1"}, 2, "usage: vorn-client *"},
        {{"--model", failing, "--tone", "-1"}, 2, "usage: vorn-client *"},
        {{"--model", failing, "--wav", wav, "--helper", dir.file("no-helper")}, 1, "vorn-client: cannot start *"},
        {{"--model", failing, "--wav", write_wav(dir, "low.wav", 1, 1, std::vector<int16_t>(300, 5))},
         1,
         "vorn-client: */low.wav: sample rate 1 Hz is too low (at least 1000 Hz is read)"},
        // A helper that never says it is ready (cat reads and writes nothing) is given up on and ended.
        {{"--model", failing, "--wav", wav, "--helper", "cat", "--start-timeout", "0.3"},
         1,
         "vorn-client: the helper did not say it was ready within 0.3 s"},
        {{"--model", failing, "--wav", wav, "--start-timeout", "x"}, 2, "usage: vorn-client *"},
        {{"--model", failing, "--tone", "3601"}, 2, "usage: vorn-client *"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "--helper") == args.end()) {
            args.push_back("--helper");
            args.push_back(VORN_SPEECH_DOUBLE_EXE);
        }
        const ClientRun r = run_client(dir, args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_TRUE(has_line(lines_of(r.err), c.message)) << r.err;
    }
}

// The frame length is 32 bits: a recording of 2^30 samples or more cannot go as one PCM frame and
// is refused before anything is written; a frame that does not come in time is an error.
TEST(ClientLink, LongRecordingsAndSilentHelpers) {
    std::string error;
    EXPECT_TRUE(vorn_client::HelperLink::pcm_frame_fits(1073741823, error));
    EXPECT_FALSE(vorn_client::HelperLink::pcm_frame_fits(1073741824, error));
    EXPECT_EQ(error, "the recording has 1073741824 samples at 16 kHz; one transcription takes at most 1073741823 "
                     "(about 18 hours)");
    vorn_client::HelperLink link;
    ASSERT_TRUE(link.start("cat", error)) << error;
    const float one = 0.5f;
    EXPECT_FALSE(link.send_pcm(&one, size_t{1} << 30, error));
    // cat sends back what it was sent: nothing so far, then a JSON frame.
    EXPECT_FALSE(link.read_json(error, 100).has_value());
    EXPECT_EQ(error, "timed out");
    ASSERT_TRUE(link.send_json("{}"));
    const auto echoed = link.read_json(error, 10000);
    ASSERT_TRUE(echoed.has_value()) << error;
    EXPECT_EQ(*echoed, "{}");
    EXPECT_EQ(link.finish(), 0);
}

TEST(Client, HelpPrintsTheUsage) {
    velora_test::TempDir dir;
    const ClientRun r = run_client(dir, {"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(has_line(r.out, "usage: vorn-client --model FILE *")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "*--tone SECONDS *(0 to 3600 s)")) << joined(r.out);
}

// The same client on vorn-speech itself with the scripted whisper model (segments "Hi" and "Yo" in
// each transcribed piece, language "de" when detected).
std::vector<std::string> whisper_header(const std::string &audio, const std::string &model) {
    return {audio, "helper: vorn-speech *",
            "model: " + model + " (timestamps segment, streaming no, languages " +
                std::to_string(vorn_test::whisper_script_languages()) + ")"};
}

void expect_lines(const ClientRun &r, const std::vector<std::string> &expected) {
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    ASSERT_EQ(r.out.size(), expected.size()) << joined(r.out);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(glob_match(expected[i], r.out[i])) << expected[i] << "\n" << r.out[i];
}

TEST(Client, TranscribesAWavFileOnWhisper) {
    velora_test::TempDir dir;
    const std::string model = vorn_test::write_whisper_script(dir);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", write_wav(dir, 2.5)});
    std::vector<std::string> expected =
        whisper_header("audio: */tone.wav, 44100 Hz, 2 channel(s), 16-bit integer, 2.5 s at 16 kHz", model);
    for (const char *l : {"progress: 2.5 / 2.5 s", "[0:00.000 -> 0:01.000] Hi", "[0:01.000 -> 0:02.000] Yo",
                          "text: Hi Yo", "language: de", "audio 2.5 s, transcribed in * ms (*x realtime)"})
        expected.push_back(l);
    expect_lines(r, expected);
}

// The sortformer fixture in the diarizer slot keeps one speaker active: every segment is labelled.
TEST(Client, LabelsSpeakersWithASortformerDiarizer) {
    velora_test::TempDir dir;
    const std::string model = vorn_test::write_whisper_script(dir);
    const std::string diarizer = dir.file("sortformer.gguf");
    ASSERT_TRUE(velora_test::SortformerFixture(velora_test::SortformerProfile::compact()).write(diarizer));
    const ClientRun r = run_client(
        dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--diarizer", diarizer, "--wav", write_wav(dir, 2.5)});
    std::vector<std::string> expected =
        whisper_header("audio: */tone.wav, 44100 Hz, 2 channel(s), 16-bit integer, 2.5 s at 16 kHz", model);
    for (const char *l :
         {"diarizer: *sortformer.gguf", "progress: 2.5 / 2.5 s", "stage: speakers",
          "[0:00.000 -> 0:01.000] (speaker 0) Hi", "[0:01.000 -> 0:02.000] (speaker 0) Yo", "text: Hi Yo",
          "language: de", "speakers: 1", "audio 2.5 s, transcribed in * ms (*x realtime)"})
        expected.push_back(l);
    expect_lines(r, expected);
    // Speaker labels need an offline transcription.
    EXPECT_EQ(run_client(dir, {"--model", model, "--diarizer", diarizer, "--tone", "1", "--live"}).status, 2);
}

// The nemotron3 fixture in the diarizer slot keeps one speaker active, through its own extension kind.
TEST(Client, LabelsSpeakersWithANemotron3Diarizer) {
    velora_test::TempDir dir;
    const std::string model = vorn_test::write_whisper_script(dir);
    const std::string diarizer = dir.file("nemotron3.gguf");
    ASSERT_TRUE(velora_test::Nemotron3Fixture(velora_test::Nemotron3Profile::compact()).write(diarizer));
    const ClientRun r = run_client(
        dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--diarizer", diarizer, "--wav", write_wav(dir, 2.5)});
    std::vector<std::string> expected =
        whisper_header("audio: */tone.wav, 44100 Hz, 2 channel(s), 16-bit integer, 2.5 s at 16 kHz", model);
    for (const char *l :
         {"diarizer: *nemotron3.gguf", "progress: 2.5 / 2.5 s", "stage: speakers",
          "[0:00.000 -> 0:01.000] (speaker 0) Hi", "[0:01.000 -> 0:02.000] (speaker 0) Yo", "text: Hi Yo",
          "language: de", "speakers: 1", "audio 2.5 s, transcribed in * ms (*x realtime)"})
        expected.push_back(l);
    expect_lines(r, expected);
}

// 4.5 s of tone, half a second of silence, 1.5 s of tone, sent in 100 ms packets: the pause ends
// the first piece (4.58 s) as soon as the buffer holds its first silent 160 ms; the rest is
// transcribed at the end, its last segment cut at the end of the audio.
TEST(Client, RunsALiveSessionOnWhisper) {
    velora_test::TempDir dir;
    const std::string model = vorn_test::write_whisper_script(dir);
    std::vector<int16_t> pcm = tone(16000, 1, 72000, 9830.0);
    pcm.resize(80000, 0);
    const std::vector<int16_t> tail = tone(16000, 1, 24000, 9830.0);
    pcm.insert(pcm.end(), tail.begin(), tail.end());
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav",
                                         write_wav(dir, "speech.wav", 16000, 1, pcm), "--live", "--language", "en"});
    std::vector<std::string> expected =
        whisper_header("audio: */speech.wav, 16000 Hz, 1 channel(s), 16-bit integer, 6.5 s at 16 kHz", model);
    for (const char *l : {"live: started", "live 4.7 s: Hi Yo", "[0:00.000 -> 0:01.000] Hi",
                          "[0:01.000 -> 0:02.000] Yo", "[0:04.580 -> 0:05.580] Hi", "[0:05.580 -> 0:06.500] Yo",
                          "text: Hi Yo Hi Yo", "language: -", "audio 6.5 s, transcribed in * ms (1.0x realtime)"})
        expected.push_back(l);
    expect_lines(r, expected);
}

} // namespace

namespace {

// vorn-speech on a parakeet fixture (random weights, so the text is noise): the client's offline and
// live (chunked, parakeet models here do not stream) runs both end with a transcript.
TEST(Client, TranscribesOnParakeet) {
    velora_test::TempDir dir;
    const std::string model = dir.file("parakeet.gguf");
    ASSERT_TRUE(velora_test::ParakeetFixture(velora_test::ParakeetProfile::compact()).write(model));
    const std::string wav = write_wav(dir, 2.5);
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "offline");
        std::vector<std::string> args = {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav};
        if (live) args.insert(args.end(), {"--live", "--language", "en"});
        const ClientRun r = run_client(dir, args);
        ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
        EXPECT_TRUE(std::any_of(r.out.begin(), r.out.end(), [](const std::string &l) {
            return l.rfind("text:", 0) == 0;
        })) << joined(r.out);
        EXPECT_TRUE(std::any_of(r.out.begin(), r.out.end(), [](const std::string &l) {
            return glob_match("audio 2.5 s, transcribed in * ms*", l);
        })) << joined(r.out);
    }
}

} // namespace

namespace {

// vorn-speech on the moonshine fixture scripted to say "hello world" (moonshine does not stream, so
// the live run is chunked): the client's offline and live runs both end with that transcript.
TEST(Client, TranscribesOnMoonshine) {
    velora_test::TempDir dir;
    const std::string model = dir.file("moonshine.gguf");
    const velora_test::MoonshineFixture fx(velora_test::MoonshineProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    const std::string wav = write_wav(dir, 2.5);
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "offline");
        std::vector<std::string> args = {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav};
        if (live) args.insert(args.end(), {"--live", "--language", "en"});
        const ClientRun r = run_client(dir, args);
        ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
        EXPECT_TRUE(has_line(r.out, live ? "text: hello world*" : "text: hello world")) << joined(r.out);
    }
}

} // namespace

namespace {

// vorn-speech on the qwen3_asr fixture scripted to answer "language English<asr_text>Hello.": the
// client's offline run prints the transcript without the language header.
TEST(Client, TranscribesOnQwen3Asr) {
    velora_test::TempDir dir;
    const std::string model = dir.file("qwen3_asr.gguf");
    const velora_test::Qwen3AsrFixture fx(velora_test::Qwen3AsrProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello()));
    const std::string wav = write_wav(dir, 2.5);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: Hello.")) << joined(r.out);
}

// vorn-speech on the moss fixture scripted to answer "[0.0][S1] hello[1.0][S2] world[2.0]": the segments the
// model's own time markers cut reach the client with their times (its speaker markers stay in the library's
// result: the helper labels speakers only from its diarizer slot).
TEST(Client, TranscribesOnMoss) {
    velora_test::TempDir dir;
    const std::string model = dir.file("moss.gguf");
    const velora_test::MossFixture fx(velora_test::MossProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_turns()));
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", write_wav(dir, 2.5)});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "[0:00.000 -> 0:01.000] hello")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "[0:01.000 -> 0:02.000] world")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: hello world")) << joined(r.out);
}

// vorn-speech on the granite_speech fixture scripted to answer "Hello.".
TEST(Client, TranscribesOnGraniteSpeech) {
    velora_test::TempDir dir;
    const std::string model = dir.file("granite_speech.gguf");
    const velora_test::GraniteFixture fx(velora_test::GraniteProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello()));
    const std::string wav = write_wav(dir, 2.5);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: Hello.")) << joined(r.out);
}

// vorn-speech on the voxtral fixture scripted to answer "Hello." over its 0.8-second windows.
TEST(Client, TranscribesOnVoxtral) {
    velora_test::TempDir dir;
    const std::string model = dir.file("voxtral.gguf");
    const velora_test::VoxtralFixture fx(velora_test::VoxtralProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello()));
    const std::string wav = write_wav(dir, 2.5);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: Hello.")) << joined(r.out);
}

} // namespace

namespace {

// vorn-speech on a fixture written to `model`, scripted to say "hello world" (a family that does not
// stream gets its live run chunked): the client's offline and live runs both end with that transcript.
void expect_hello_world_offline_and_live(velora_test::TempDir &dir, const std::string &model, const char *language) {
    const std::string wav = write_wav(dir, 2.5);
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "offline");
        std::vector<std::string> args = {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav};
        if (live) args.insert(args.end(), {"--live", "--language", language});
        const ClientRun r = run_client(dir, args);
        ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
        EXPECT_TRUE(has_line(r.out, live ? "text: hello world*" : "text: hello world")) << joined(r.out);
    }
}

// gigaam: a conformer with an RNN-T head.
TEST(Client, TranscribesOnGigaam) {
    velora_test::TempDir dir;
    const std::string model = dir.file("gigaam.gguf");
    const velora_test::GigaamFixture fx(velora_test::GigaamProfile::conformer());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "ru");
}

// cohere: the ten-token prompt through the encoder-decoder.
TEST(Client, TranscribesOnCohere) {
    velora_test::TempDir dir;
    const std::string model = dir.file("cohere.gguf");
    const velora_test::CohereFixture fx(velora_test::CohereProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
}

// cohere_v2: word timestamps from the forced alignment reach the client, which prints the segment the
// helper regroups from the words.
TEST(Client, TranscribesOnCohereV2WithWordTimes) {
    velora_test::TempDir dir;
    const std::string model = dir.file("cohere_v2.gguf");
    const velora_test::CohereV2Fixture fx(velora_test::CohereV2Profile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", write_wav(dir, 2.5)});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "model: * (timestamps word, *")) << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "[0:0*.* -> 0:0*.*] hello world")) << joined(r.out);
}

// canary: the second prompt format through the encoder-decoder (live runs are chunked).
TEST(Client, TranscribesOnCanary) {
    velora_test::TempDir dir;
    const std::string model = dir.file("canary.gguf");
    const velora_test::CanaryFixture fx(velora_test::CanaryProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
}

// sensevoice: "hello world" after its four tags (the tags stay out of the text).
TEST(Client, TranscribesOnSenseVoice) {
    velora_test::TempDir dir;
    const std::string model = dir.file("sensevoice.gguf");
    const velora_test::SenseVoiceFixture fx(velora_test::SenseVoiceProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
}

// medasr: a conformer with rotary attention and a CTC head.
TEST(Client, TranscribesOnMedAsr) {
    velora_test::TempDir dir;
    const std::string model = dir.file("medasr.gguf");
    const velora_test::MedAsrFixture fx(velora_test::MedAsrProfile::tiny());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
}

// granite_speech5_ctc: a conformer with a subsampling block, self-conditioning and a CTC head.
TEST(Client, TranscribesOnGranite5Ctc) {
    velora_test::TempDir dir;
    const std::string model = dir.file("granite5_ctc.gguf");
    const velora_test::Granite5CtcFixture fx(velora_test::Granite5CtcProfile::tiny());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
}

// moonshine_streaming: a streaming family, so the live run goes through the library's stream.
TEST(Client, TranscribesOnMoonshineStreaming) {
    velora_test::TempDir dir;
    const std::string model = dir.file("moonshine_streaming.gguf");
    const velora_test::MoonshineStreamingFixture fx(velora_test::MoonshineStreamingProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello_world()));
    expect_hello_world_offline_and_live(dir, model, "en");
}

} // namespace

namespace {

// vorn-speech on the funasr_nano fixture scripted to answer "Hello 世界": the client's offline run
// prints the transcript byte for byte.
TEST(Client, TranscribesOnFunAsrNano) {
    velora_test::TempDir dir;
    const std::string model = dir.file("funasr_nano.gguf");
    const velora_test::FunAsrNanoFixture fx(velora_test::FunAsrNanoProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello()));
    const std::string wav = write_wav(dir, 2.5);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: Hello \xE4\xB8\x96\xE7\x95\x8C")) << joined(r.out);
}

} // namespace

namespace {

// vorn-speech on the canary_qwen fixture scripted to answer "Hello.": the client's offline run prints it.
TEST(Client, TranscribesOnCanaryQwen) {
    velora_test::TempDir dir;
    const std::string model = dir.file("canary_qwen.gguf");
    const velora_test::CanaryQwenFixture fx(velora_test::CanaryQwenProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello()));
    const std::string wav = write_wav(dir, 2.5);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: Hello.")) << joined(r.out);
}

// vorn-speech on the granite_speech_nar fixture, whose decoder corrects the drafted "Hallo" to "Hello".
TEST(Client, TranscribesOnGraniteSpeechNar) {
    velora_test::TempDir dir;
    const std::string model = dir.file("granite_speech_nar.gguf");
    const velora_test::GraniteNarFixture fx(velora_test::GraniteNarProfile::compact());
    ASSERT_TRUE(fx.write(model, fx.scripted_hello()));
    const std::string wav = write_wav(dir, 2.5);
    const ClientRun r = run_client(dir, {"--helper", VORN_SPEECH_EXE, "--model", model, "--wav", wav});
    ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
    EXPECT_TRUE(has_line(r.out, "text: Hello")) << joined(r.out);
}

} // namespace
