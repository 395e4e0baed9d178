// vorn-client has vorn-speech transcribe the LibriVox clips of pocketsphinx-testdata with the maker's
// moonshine tiny (converted into the model cache by tools/fetch-model), offline and as a live session.
// Offline at most one word of each clip is wrong and 5% of all words (3 of 71 seen: "mister" written
// "Mr.", "disposed" heard as "sposed", a repeated "a" left out); live, where the helper cuts the audio at
// pauses and the model hears each piece without the rest, at most two words a clip and 7% of all words
// (4 of 71 seen). Skipped when the model or the clips are not there.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/real_weights.h"

namespace {

const char k_librivox[] = "/usr/share/pocketsphinx/test/data/librivox/";

std::string quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The "text: " line vorn-client prints, and its exit status.
std::string transcribe(const std::string &model, const std::string &wav, bool live, int &status) {
    std::string cmd = quoted(VORN_CLIENT_EXE) + " --helper " + quoted(VORN_SPEECH_EXE) + " --model " + quoted(model) +
                      " --wav " + quoted(wav) + (live ? " --live" : "") + " 2>/dev/null </dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const size_t at = out.find("\ntext: ");
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at + 1);
    return out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

class RealSpeech : public ::testing::TestWithParam<bool> {};

TEST_P(RealSpeech, LibriVoxClipsHaveFewWrongWords) {
    const bool live = GetParam();
    const int per_clip = live ? 2 : 1;
    const double overall = live ? 0.07 : 0.05;
    const std::string model = velora_test::real_model("moonshine-tiny");
    if (model.empty()) GTEST_SKIP() << "no moonshine-tiny in the model cache (tools/fetch-model moonshine-tiny)";
    const auto clips = velora_test::librivox_clips();
    if (clips.empty()) GTEST_SKIP() << "no LibriVox clips (Debian's pocketsphinx-testdata)";
    int errors = 0, words = 0;
    for (const auto &clip : clips) {
        int status = -1;
        const std::string text = transcribe(model, k_librivox + clip.id + ".wav", live, status);
        EXPECT_EQ(status, 0) << clip.id;
        const int e = velora_test::word_errors(clip.transcript, text);
        EXPECT_LE(e, per_clip) << clip.id << ": \"" << text << "\" for \"" << clip.transcript << "\"";
        std::printf("%s %s: %s (%d of %zu words wrong)\n", live ? "live" : "offline", clip.id.c_str(), text.c_str(), e,
                    velora_test::scoring_words(clip.transcript).size());
        errors += e;
        words += static_cast<int>(velora_test::scoring_words(clip.transcript).size());
    }
    std::printf("%s: word error rate %.1f%% (%d of %d)\n", live ? "live" : "offline", 100.0 * errors / words, errors,
                words);
    EXPECT_LE(errors, overall * words);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealSpeech, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Live" : "Offline"; });

} // namespace
