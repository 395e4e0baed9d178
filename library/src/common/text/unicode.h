// UTF-8 code points, code-point class flags, the GPT-2 byte map and the pre-tokenizers that cut a
// text into the pieces inside which BPE merges happen. Malformed input throws std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text/unicode_data.h"

namespace velora {
namespace unicode {

// Length of the UTF-8 sequence that the byte leads (1 to 4); continuation bytes give 1.
size_t len_utf8(char c);

// Standard UTF-8 of 1 to 4 bytes; above U+10FFFF throws.
std::string cpt_to_utf8(uint32_t cp);

// Decodes the code point at `offset` and advances it. Overlong forms and surrogates pass.
uint32_t cpt_from_utf8(const std::string &text, size_t &offset);
std::vector<uint32_t> cpts_from_utf8(const std::string &text);

// Class bit (plus CPT_WHITESPACE) of a code point; 0 from U+110000 up.
uint16_t flags_from_cpt(uint32_t cp);

// The UTF-8 of the GPT-2 character that stands for a byte.
const std::string &byte_to_unicode(uint8_t byte);
// The byte whose GPT-2 character `utf8` is; -1 for anything else (empty, malformed, several
// code points, a character outside the map).
int unicode_to_byte(const std::string &utf8);
// The byte whose GPT-2 character is the code point, or -1.
int byte_of_cpt(uint32_t cp);

// Pre-tokenizers. The mapped ones return every piece through the GPT-2 byte map; the raw-bytes
// variant returns the pieces as their own UTF-8.
std::vector<std::string> pretokenize_qwen2(const std::string &text);
std::vector<std::string> pretokenize_granite(const std::string &text);
std::vector<std::string> pretokenize_tekken(const std::string &text);
std::vector<std::string> pretokenize_gpt2(const std::string &text);
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string &text);

// End offsets (in code points) of the pieces of each splitting rule.
std::vector<size_t> qwen2_split_offsets(const std::vector<uint32_t> &cpts, bool granite);
std::vector<size_t> tekken_split_offsets(const std::vector<uint32_t> &cpts);
std::vector<size_t> gpt2_split_offsets(const std::vector<uint32_t> &cpts);

} // namespace unicode
} // namespace velora
