// Lenient UTF-8 decoding and Unicode white-space handling.
#include "helper/text.h"

#include <cstdint>

namespace vorn::text {
namespace {

constexpr char k_replacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal valid prefix (at least 1) that must be replaced.
size_t sequence_length(std::string_view s, size_t i, size_t &bad) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the range
    // tests below.
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    size_t need = 0;
    // Allowed range of the second byte. The narrower limits below shut out overlong forms (0xE0,
    // 0xF0), surrogates (0xED) and values above U+10FFFF (0xF4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes land here, as do 0xC0, 0xC1 and 0xF5 upwards, which can start
        // no valid sequence.
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            // The input ends inside the sequence: the k bytes seen so far become one replacement.
            bad = k;
            return 0;
        }
        const auto b = static_cast<uint8_t>(s[i + k]);
        const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not counted in bad, so the caller looks at it again. In 0xE2
            // 0x41 only the first byte is replaced and the letter A survives.
            bad = k;
            return 0;
        }
    }
    return need;
}

// Decodes the well-formed sequence of length n at s[i].
char32_t decode(std::string_view s, size_t i, size_t n) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (n == 1) return b0;
    // Keeps the payload bits of the lead byte, then each further byte adds six. For 0xE2 0x82 0xAC
    // this goes 0x2, 0x82, 0x20AC.
    char32_t c = b0 & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    return c;
}

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate, since a replacement can be longer than the bytes it stands for.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += k_replacement;
            // sequence_length sets bad to at least 1 whenever it returns 0, so the loop moves on
            // for every input.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string lossy_utf8(const char *c_string) {
    return c_string == nullptr ? std::string() : lossy_utf8(std::string_view(c_string));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Code point starting at i (valid UTF-8 expected; a stray byte counts as itself), and its length.
char32_t code_point_at(std::string_view s, size_t i, size_t &len) {
    size_t bad = 0;
    len = sequence_length(s, i, bad);
    if (len == 0) {
        // A length of 1 keeps the callers' loops moving, and U+FFFD is not white space, so a stray
        // byte counts as part of a word.
        len = 1;
        return 0xFFFD;
    }
    return decode(s, i, len);
}

} // namespace

// Returns a view into the caller's bytes, so it must not outlive them. Text made up of white space
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 0;
        if (!is_white_space(code_point_at(s, begin, len))) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Walks back over continuation bytes to the lead byte of the last character. For a final
        // U+3000, stored in three bytes, that is two steps.
        size_t start = end - 1;
        while (start > begin && is_continuation(s[start]))
            --start;
        size_t len = 0;
        const char32_t c = code_point_at(s, start, len);
        // Stops unless the character found reaches exactly to the end, so a broken tail is kept.
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Counts the changes from space to non-space, so leading, trailing and repeated spaces add
// nothing: " a  b " gives 2.
size_t count_words(std::string_view s) {
    size_t words = 0;
    bool in_word = false;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        const bool space = is_white_space(code_point_at(s, i, len));
        if (!space && !in_word) ++words;
        in_word = !space;
        i += len;
    }
    return words;
}

} // namespace vorn::text
