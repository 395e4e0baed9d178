// The scripted whisper model of the end-to-end tests and the results it gives.
#include "whisper_script.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scripted_whisper.h"

namespace vorn_test {
namespace {

constexpr size_t k_rate = 16000;
constexpr size_t k_hop = 160; // samples per mel frame
constexpr size_t k_window_frames = 1000;

velora_test::WhisperProfile profile() {
    velora_test::WhisperProfile p = velora_test::WhisperProfile::compact();
    p.variant = "whisper-scripted";
    p.n_audio_ctx = static_cast<int>(k_window_frames / 2);
    return p;
}

velora_test::ScriptedWhisper script() {
    velora_test::ScriptedWhisper w(profile());
    const auto &t = w.tokens();
    const auto &codes = velora_test::whisper_language_codes();
    const int32_t de =
        t.first_language + static_cast<int32_t>(std::find(codes.begin(), codes.end(), "de") - codes.begin());
    w.after(t.sot, {{de, 20.0f}});
    w.chain({t.transcribe, w.ts(0), 'H', 'i', w.ts(50)});
    // After one <|1.00|> only a timestamp may follow, after the pair only text.
    w.after(w.ts(50), {{w.ts(50), 20.0f}, {' ', 15.0f}});
    w.chain({' ', 'Y', 'o', w.ts(100), t.eot});
    w.chain({t.translate, w.ts(10), 'O', 'k', w.ts(75), t.eot});
    w.chain({t.notimestamps, 'N', 'a', t.eot});
    return w;
}

} // namespace

std::string write_whisper_script(const velora_test::TempDir &dir, const std::string &name) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(script().write(path)) << path;
    return path;
}

size_t whisper_script_languages() {
    return static_cast<size_t>(velora_test::whisper_tokens(profile().n_vocab).n_languages);
}

nlohmann::ordered_json piece_segments(size_t start, size_t samples) {
    // A piece of at most one window is padded to one; a longer one is walked by its mel frames.
    const size_t frames = std::max(samples / k_hop, k_window_frames);
    const int64_t length_ms = static_cast<int64_t>(samples * 1000 / k_rate);
    const double offset = static_cast<double>(start) / static_cast<double>(k_rate);
    auto at = [&](int64_t ms) { return offset + static_cast<double>(std::min(ms, length_ms)) / 1000.0; };
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t seek = 0; seek < frames; seek += k_window_frames) {
        const auto w = static_cast<int64_t>(seek * 10);
        out.push_back({{"start", at(w)}, {"end", at(w + 1000)}, {"text", "Hi"}});
        out.push_back({{"start", at(w + 1000)}, {"end", at(w + 2000)}, {"text", "Yo"}});
    }
    return out;
}

std::string piece_text(size_t samples) {
    const size_t windows = (std::max(samples / k_hop, k_window_frames) + k_window_frames - 1) / k_window_frames;
    std::string text;
    for (size_t i = 0; i < windows; ++i)
        text += "Hi Yo"; // the fixture's words carry no leading blank, so windows join without one
    return text;
}

nlohmann::ordered_json script_result(const std::string &text, const nlohmann::ordered_json &language,
                                     const nlohmann::ordered_json &segments, const std::string &timestamps) {
    return {{"text", text},
            {"language", language},
            {"timestamps", timestamps},
            {"segments", segments},
            {"words", nlohmann::ordered_json::array()}};
}

} // namespace vorn_test
