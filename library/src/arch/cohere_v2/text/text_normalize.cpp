// Character-map normalisation per grapheme cluster, and white-space stripping.
#include <algorithm>

#include "arch/cohere_v2/text/text_processor.h"
#include "common/text/utf8_graphemes.h"

namespace velora {
namespace cohere_v2 {

const char kWordStartUtf8[4] = {'\xE2', '\x96', '\x81', '\0'};

namespace {

// White_Space code points and the information separators U+001C to U+001F.
constexpr uint32_t kPySpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                 0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
static_assert(sizeof kPySpace / sizeof kPySpace[0] == 29, "white-space table");

} // namespace

bool is_py_space(uint32_t cp) {
    // Below 0x80 two range tests answer without a search. The higher values go through a binary
    // search, so kPySpace must stay in ascending order when entries are added.
    if (cp < 0x80) {
        return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    }
    return std::binary_search(std::begin(kPySpace), std::end(kPySpace), cp);
}

std::string py_strip(const std::string &text) {
    // These start values are crossed on purpose: with empty or all-white text no code point moves
    // them, begin stays at or above end, and the result is the empty string.
    size_t begin = text.size();
    size_t end = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        if (!is_py_space(unicode::utf8_next(text.data(), text.size(), pos))) {
            begin = std::min(begin, start);
            // The end follows the last non-space code point, so inner white space survives: " a b
            // " gives begin 1, end 4 and "a b".
            end = pos;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string();
}

std::string TextProcessor::normalize(const std::string &text) const {
    const std::vector<size_t> bounds = unicode::grapheme_bounds(text.data(), text.size());
    std::string mapped;
    mapped.reserve(text.size());
    std::string replacement;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const char *cluster = text.data() + bounds[k];
        const size_t len = bounds[k + 1] - bounds[k];
        // A lone byte that starts no key of the map is copied directly, which spares most such
        // text two trie walks.
        if (len == 1 && !charsmap_first_bytes[static_cast<unsigned char>(cluster[0])]) {
            mapped.push_back(cluster[0]);
            continue;
        }
        // A cluster of up to five bytes is tried as a whole. The lookup accepts a matching prefix,
        // and its replacement then stands for the entire cluster, including bytes after that
        // prefix. Otherwise each code point is looked up alone and copied unchanged when the map
        // lacks it.
        if (len <= 5 && charsmap_lookup(cluster, len, replacement)) {
            mapped += replacement;
            continue;
        }
        size_t pos = 0;
        while (pos < len) {
            const size_t start = pos;
            unicode::utf8_next(cluster, len, pos);
            if (charsmap_lookup(cluster + start, pos - start, replacement)) {
                mapped += replacement;
            } else {
                mapped.append(cluster + start, pos - start);
            }
        }
    }
    // Text that maps to nothing gets no leading word-start mark.
    if (mapped.empty()) {
        return mapped;
    }
    std::string out = kWordStartUtf8;
    out.reserve(mapped.size() * 2 + 3);
    for (char c : mapped) {
        // Comparing bytes is enough, since 0x20 never occurs inside a multi-byte UTF-8 sequence.
        // "a b" becomes "▁a▁b".
        if (c == ' ') {
            out += kWordStartUtf8;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace cohere_v2
} // namespace velora
