// Code-point class data: general categories folded into class bits, and the whitespace set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace velora {
namespace unicode {

// One class bit per code point below U+110000; the whitespace bit may be added. Beyond: 0.
constexpr uint16_t CPT_UNASSIGNED = 0x0001;
constexpr uint16_t CPT_NUMBER = 0x0002;
constexpr uint16_t CPT_LETTER = 0x0004;
constexpr uint16_t CPT_SEPARATOR = 0x0008;
constexpr uint16_t CPT_MARK = 0x0010;
constexpr uint16_t CPT_PUNCTUATION = 0x0020;
constexpr uint16_t CPT_SYMBOL = 0x0040;
constexpr uint16_t CPT_OTHER = 0x0080;
constexpr uint16_t CPT_WHITESPACE = 0x0100;

namespace data {

// An entry's flags hold from `first` up to the next entry's code point.
struct RangeFlags {
    uint32_t first;
    uint16_t flags;
};

constexpr size_t k_ranges_flags_count = 2273;

// Ascending by code point; begins at U+0000 and ends with (U+110000, 0).
extern const RangeFlags ranges_flags[k_ranges_flags_count];

// The White_Space code points.
extern const std::unordered_set<uint32_t> set_whitespace;

} // namespace data
} // namespace unicode
} // namespace velora
