// Strict UTF-8 decoding (every malformed sequence is one U+FFFD per byte) and extended grapheme
// cluster boundaries (UAX #29 on Unicode 16.0). Unlike cpt_from_utf8, overlong forms, surrogates
// and values above U+10FFFF are refused here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora {
namespace unicode {

constexpr uint32_t kReplacementChar = 0xFFFD;

// The code point at `pos`; `pos` advances past it. A sequence that is cut off, has a bad
// continuation byte, is overlong, encodes a surrogate or exceeds U+10FFFF, and a byte that cannot
// begin a sequence, give U+FFFD and consume exactly one byte. `pos` must be below `len`.
uint32_t utf8_next(const char *bytes, size_t len, size_t &pos);

// True when every byte decodes without an error (a literal U+FFFD is valid).
bool utf8_valid(const char *bytes, size_t len);

// Byte offsets of the cluster boundaries: 0, every offset where a new cluster begins, and `len`
// (an empty text gives just 0).
std::vector<size_t> grapheme_bounds(const char *bytes, size_t len);

} // namespace unicode
} // namespace velora
