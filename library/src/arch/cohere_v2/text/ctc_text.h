// Transcript text for the CTC alphabet: NFKC, case folding, punctuation and symbols dropped
// (decimal points kept), white space collapsed; and the script test for joining pieces.
#pragma once

#include <string>

namespace velora {
namespace cohere_v2 {

// `use_language` is always true at the call sites; "ja" and "zh" drop white space and keep every
// full stop.
std::string normalize_ctc_text(const std::string &text, bool use_language, const std::string &language);

// True when more than half of the letters are Han ideographs or kana.
bool is_chinese_or_japanese_script(const std::string &text);

} // namespace cohere_v2
} // namespace velora
