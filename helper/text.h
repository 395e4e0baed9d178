// Text helpers shared by the helper: lenient UTF-8 decoding and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::text {

// The bytes as valid UTF-8: every ill-formed sequence (its maximal valid prefix) becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// NULL gives an empty string.
std::string lossy_utf8(const char *c_string);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode white space (the text must be valid UTF-8).
std::string_view trim(std::string_view utf8);

// Number of runs of non-white-space characters.
size_t count_words(std::string_view utf8);

} // namespace vorn::text
