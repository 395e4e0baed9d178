// The whisper model of the helper's end-to-end tests: a scripted decoder (support/scripted_whisper.h)
// with 10 s windows, so that what vorn-speech reports for any recording follows from the windows the
// library cuts it into.
//
// Every window decodes the same tokens, whatever its audio:
// - language detection picks "de";
// - transcribe: <|0.00|>Hi<|1.00|><|1.00|> Yo<|2.00|>, two segments, "Hi" over the window's first
//   second and "Yo" over its second (cut at the window's end), the window used whole;
// - translate: <|0.20|>Ok<|1.50|>, one segment (no timestamp pair: from the window's start);
// - without timestamps: "Na".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace vorn_test {

inline constexpr double k_script_window_seconds = 10.0;

// Writes the model file; its path.
std::string write_whisper_script(const velora_test::TempDir &dir, const std::string &name = "whisper.gguf");

// The number of languages the model lists.
size_t whisper_script_languages();

// The segments the helper reports for one transcribed piece of `samples` samples that starts at
// sample `start` of the recording: "Hi" and "Yo" of each window, on the recording's time line.
nlohmann::ordered_json piece_segments(size_t start, size_t samples);

// The text of such a piece: the windows' texts as the library joins them.
std::string piece_text(size_t samples);

// A result of the model as offline_result_of and live_result_of leave it (no words: whisper gives
// segments only).
nlohmann::ordered_json script_result(const std::string &text, const nlohmann::ordered_json &language,
                                     const nlohmann::ordered_json &segments, const std::string &timestamps = "segment");

} // namespace vorn_test
