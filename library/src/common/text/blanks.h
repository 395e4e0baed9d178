// ASCII blanks in model output: space, tab, line feed and carriage return.
#pragma once

#include <string>

namespace velora {
namespace text {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `s` without its leading and trailing blanks.
std::string trim_blanks(const std::string &s);

// `s` with each run of spaces made one space and its leading and trailing spaces dropped.
std::string collapse_space_runs(const std::string &s);

} // namespace text
} // namespace velora
