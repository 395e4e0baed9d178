/*
 * Converts between UTF-8 and code points, looks up character flags, and maps each byte to a
 * printable character and back for byte-level vocabularies. The flag table and the byte map are
 * built on first use and then only read. Decoding is strict about missing continuation bytes and
 * throws std::invalid_argument, while len_utf8 looks at a lead byte alone and never fails.
 */
#include "common/text/unicode.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace velora {
namespace unicode {
namespace {

[[noreturn]] void fail(const char *what) { throw std::invalid_argument(what); }

// A range's flags hold from its first code point up to the start of the next range. Code points
// below 0x10000 are spread into a dense table for direct lookup; higher ones are searched in the
// ranges.
struct FlagsTable {
    std::vector<std::pair<uint32_t, uint16_t>> ranges;
    std::vector<uint16_t> dense;

    FlagsTable() : dense(0x10000, 0) {
        ranges.reserve(data::k_ranges_flags_count);
        for (const data::RangeFlags &r : data::ranges_flags)
            ranges.emplace_back(r.first, r.flags);
        for (size_t i = 1; i < ranges.size(); ++i) {
            // The cut at 0x10000 keeps a range that crosses the boundary from writing past the
            // dense table.
            const uint32_t end = std::min<uint32_t>(ranges[i].first, 0x10000);
            for (uint32_t cp = ranges[i - 1].first; cp < end; ++cp)
                dense[cp] = ranges[i - 1].second;
            if (ranges[i].first >= 0x10000) break;
        }
        // Has to follow the range loop, whose plain assignments would erase the whitespace bit.
        for (uint32_t cp : data::set_whitespace)
            if (cp < 0x10000) dense[cp] |= CPT_WHITESPACE;
    }
};

const FlagsTable &flags_table() {
    static const FlagsTable t;
    return t;
}

// Every character of the map lies below U+0144, so the inverse is a dense table.
constexpr uint32_t k_byte_map_end = 0x144;

// Bytes in the three ranges tested below stand for themselves; the other 68 get code points from
// 0x100 upwards in byte order. Byte 0x20 becomes U+0120, 0x7F becomes U+0121, and the last, 0xAD,
// becomes U+0143.
struct ByteMap {
    std::array<std::string, 256> utf8;
    std::array<uint32_t, 256> cpt{};
    std::array<int16_t, k_byte_map_end> inverse{};

    ByteMap() {
        inverse.fill(-1);
        uint32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
            cpt[b] = same ? static_cast<uint32_t>(b) : next++;
            utf8[b] = cpt_to_utf8(cpt[b]);
            inverse[cpt[b]] = static_cast<int16_t>(b);
        }
    }
};

const ByteMap &byte_map() {
    static const ByteMap m;
    return m;
}

// False beyond the end, so a truncated sequence is noticed before its bytes are read.
bool is_continuation(const std::string &text, size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

} // namespace

// Indexed by the upper four bits. Continuation bytes count as length 1, so a scan over malformed
// text still advances.
size_t len_utf8(char c) {
    static const uint8_t lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[static_cast<unsigned char>(c) >> 4];
}

// U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
std::string cpt_to_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        fail("velora::unicode: codepoint out of range");
    }
    return out;
}

// Moves offset past the character only on success; when it throws, offset is unchanged. E2 96 81
// gives 0x2000 + 0x580 + 1 = U+2581.
uint32_t cpt_from_utf8(const std::string &text, size_t &offset) {
    if (offset >= text.size()) fail("velora::unicode: malformed UTF-8 lead byte");
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
    const uint32_t b = byte(offset);
    if (b < 0x80) {
        offset += 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0) {
        if (!is_continuation(text, offset + 1)) fail("velora::unicode: malformed UTF-8 (2-byte)");
        const uint32_t cp = ((b & 0x1F) << 6) | (byte(offset + 1) & 0x3F);
        offset += 2;
        return cp;
    }
    if ((b & 0xF0) == 0xE0) {
        if (!is_continuation(text, offset + 1) || !is_continuation(text, offset + 2))
            fail("velora::unicode: malformed UTF-8 (3-byte)");
        const uint32_t cp = ((b & 0x0F) << 12) | ((byte(offset + 1) & 0x3F) << 6) | (byte(offset + 2) & 0x3F);
        offset += 3;
        return cp;
    }
    if ((b & 0xF8) == 0xF0) {
        if (!is_continuation(text, offset + 1) || !is_continuation(text, offset + 2) ||
            !is_continuation(text, offset + 3))
            fail("velora::unicode: malformed UTF-8 (4-byte)");
        const uint32_t cp = ((b & 0x07) << 18) | ((byte(offset + 1) & 0x3F) << 12) | ((byte(offset + 2) & 0x3F) << 6) |
                            (byte(offset + 3) & 0x3F);
        offset += 4;
        return cp;
    }
    fail("velora::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> cpts_from_utf8(const std::string &text) {
    std::vector<uint32_t> out;
    // The byte count is an upper bound, as a character takes at least one byte.
    out.reserve(text.size());
    for (size_t offset = 0; offset < text.size();)
        out.push_back(cpt_from_utf8(text, offset));
    return out;
}

uint16_t flags_from_cpt(uint32_t cp) {
    const FlagsTable &t = flags_table();
    if (cp < 0x10000) return t.dense[cp];
    size_t lo = 0, hi = t.ranges.size();
    // Finds the last range that starts at or below cp, which needs the ranges in ascending order.
    // Throughout, range lo starts at or below cp, and hi is either the end or a range starting
    // above cp.
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cp < t.ranges[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    uint16_t flags = t.ranges[lo].second;
    if (data::set_whitespace.count(cp) != 0) flags |= CPT_WHITESPACE;
    return flags;
}

const std::string &byte_to_unicode(uint8_t byte) { return byte_map().utf8[byte]; }

// The string must be exactly one character; malformed UTF-8 gives -1 here instead of an exception.
int unicode_to_byte(const std::string &utf8) {
    if (utf8.empty()) return -1;
    uint32_t cp = 0;
    try {
        size_t offset = 0;
        cp = cpt_from_utf8(utf8, offset);
        if (offset != utf8.size()) return -1;
    } catch (const std::invalid_argument &) {
        return -1;
    }
    return byte_of_cpt(cp);
}

// Some code points below the limit have no byte either: U+0020 gives -1, because byte 0x20 is
// written as U+0120.
int byte_of_cpt(uint32_t cp) { return cp < k_byte_map_end ? byte_map().inverse[cp] : -1; }

} // namespace unicode
} // namespace velora
