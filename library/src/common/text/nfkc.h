// NFKC, full case folding and general-category lookups on the Unicode 15.1 tables of
// normalization_data.h. Code points are u32 values; ASCII bypasses every table.
#pragma once

#include <cstdint>
#include <vector>

namespace velora {
namespace unicode {

// Normalisation form KC of a code-point sequence.
std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> &cps);
// Appends the full case folding of one code point (one to three code points).
void casefold_append(uint32_t cp, std::vector<uint32_t> &out);
// First letter of the general category: 'C', 'L', 'M', 'N', 'P', 'S' or 'Z' ('C' when unassigned).
char major_class(uint32_t cp);
// True for Numeric_Type Decimal or Digit.
bool is_py_digit(uint32_t cp);
// Canonical combining class (0 below U+0300).
uint32_t combining_class(uint32_t cp);

} // namespace unicode
} // namespace velora
