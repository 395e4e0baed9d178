/*
 * Decodes UTF-8 one code point at a time and finds cluster boundaries in a single forward pass.
 * grapheme_bounds takes a code point from utf8_next, turns it into a break class through sorted
 * range tables, and asks breaks_between whether a cluster ends before it. Rules that look back
 * further than one code point read BreakContext, which therefore has to lag one code point behind
 * the question. utf8_valid runs the same decoder, so both functions agree on what is malformed.
 */
#include "common/text/utf8_graphemes.h"

#include <algorithm>

#include "common/text/grapheme_data.h"

namespace velora {
namespace unicode {

uint32_t utf8_next(const char *bytes, size_t len, size_t &pos) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char lead = s[pos];
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // Smallest value that needs this sequence length; anything lower is overlong. E2 82 AC gives
    // 0x2, 0x82, then 0x20AC, which passes 0x800; C0 80 gives 0, below 0x80, and is refused.
    uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        n = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacementChar;
    }
    // Must precede the loop, which reads up to pos + n - 1. The subtraction cannot wrap because
    // pos is below len.
    if (len - pos < n) {
        ++pos;
        return kReplacementChar;
    }
    for (size_t i = 1; i < n; ++i) {
        const unsigned char c = s[pos + i];
        if ((c & 0xC0) != 0x80) {
            // Stepping over the lead alone lets the next call try the following byte as a lead: E2
            // 41 42 gives U+FFFD, then 'A' and 'B'.
            ++pos;
            return kReplacementChar;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++pos;
        return kReplacementChar;
    }
    pos += n;
    return cp;
}

bool utf8_valid(const char *bytes, size_t len) {
    size_t pos = 0;
    while (pos < len) {
        const size_t start = pos;
        const uint32_t cp = utf8_next(bytes, len, pos);
        // A decoded U+FFFD is an error unless its three bytes were really there.
        if (cp == kReplacementChar && pos - start != 3) {
            return false;
        }
    }
    return true;
}

namespace {

uint32_t grapheme_class(uint32_t cp) {
    // Shortcut for ASCII; U+007F is left to the table.
    if (cp < 0x7F) {
        if (cp == 0x0A) {
            return GB_LF;
        }
        if (cp == 0x0D) {
            return GB_CR;
        }
        return cp < 0x20 ? GB_CONTROL : GB_OTHER;
    }
    const GraphemeRange *end = kGraphemeCat + kGraphemeCatCount;
    // Finds the first range that starts after cp, so the one before it is the only candidate. This
    // needs ranges sorted by first and not overlapping; a cp in a gap gets GB_OTHER.
    const GraphemeRange *it =
        std::upper_bound(kGraphemeCat, end, cp, [](uint32_t v, const GraphemeRange &r) { return v < r.first; });
    if (it == kGraphemeCat) {
        return GB_OTHER;
    }
    --it;
    return cp <= it->last ? it->cls : GB_OTHER;
}

bool is_incb_linker(uint32_t cp) { return std::binary_search(kInCBLinker, kInCBLinker + kInCBLinkerCount, cp); }

bool is_incb_extend(uint32_t cp) {
    if (cp < 0x300) {
        return false;
    }
    const CodeRange *end = kInCBExtend + kInCBExtendCount;
    const CodeRange *it =
        std::upper_bound(kInCBExtend, end, cp, [](uint32_t v, const CodeRange &r) { return v < r.first; });
    return it != kInCBExtend && cp <= (it - 1)->last;
}

// What the code points up to and including the previous one leave behind for the rules that a pair
// of classes cannot decide.
struct BreakContext {
    bool consonant_run = false;
    bool linker_seen = false;
    bool pict_run = false;
    bool zwj_after_pict = false;
    bool odd_ri = false;

    void update(uint32_t cp, uint32_t cls) {
        if (cp < 0x80) {
            *this = BreakContext{};
            return;
        }
        // A linker or extender keeps the consonant run alive; any other code point starts or ends
        // it and forgets the linker. In U+0915 U+094D U+0937 the first sets the run, the second
        // the linker, so the third joins.
        if (is_incb_linker(cp)) {
            linker_seen = true;
        } else if (!is_incb_extend(cp)) {
            consonant_run = cls == GB_CONSONANT;
            linker_seen = false;
        }
        switch (cls) {
        // pict_run survives here, so a pictograph followed by a modifier and a ZWJ still joins the
        // next pictograph.
        case GB_EXTEND:
            zwj_after_pict = false;
            odd_ri = false;
            break;
        case GB_EXT_PICT:
            pict_run = true;
            zwj_after_pict = false;
            odd_ri = false;
            break;
        case GB_REGIONAL_INDICATOR:
            pict_run = false;
            zwj_after_pict = false;
            // Pairs indicators: after the first it is true and the second joins; after the second
            // it is false, so a third begins a new cluster.
            odd_ri = !odd_ri;
            break;
        case GB_ZWJ:
            // pict_run has to be read before the next line clears it.
            zwj_after_pict = pict_run;
            pict_run = false;
            odd_ri = false;
            break;
        default:
            pict_run = false;
            zwj_after_pict = false;
            odd_ri = false;
            break;
        }
    }
};

bool is_control_like(uint32_t c) { return c == GB_CR || c == GB_LF || c == GB_CONTROL; }

bool breaks_between(uint32_t g, uint32_t b, const BreakContext &ctx) {
    // Has to come before the control test, which would split CR LF.
    if (g == GB_CR && b == GB_LF) {
        return false;
    }
    if (is_control_like(g) || is_control_like(b)) {
        return true;
    }
    if (g == GB_L && (b == GB_L || b == GB_V || b == GB_LV || b == GB_LVT)) {
        return false;
    }
    if ((g == GB_LV || g == GB_V) && (b == GB_V || b == GB_T)) {
        return false;
    }
    if ((g == GB_LVT || g == GB_T) && b == GB_T) {
        return false;
    }
    if (b == GB_EXTEND || b == GB_ZWJ || b == GB_SPACING_MARK || g == GB_PREPEND) {
        return false;
    }
    if (b == GB_CONSONANT && ctx.consonant_run && ctx.linker_seen) {
        return false;
    }
    if (g == GB_ZWJ && b == GB_EXT_PICT && ctx.zwj_after_pict) {
        return false;
    }
    if (g == GB_REGIONAL_INDICATOR && b == GB_REGIONAL_INDICATOR && ctx.odd_ri) {
        return false;
    }
    return true;
}

} // namespace

std::vector<size_t> grapheme_bounds(const char *bytes, size_t len) {
    std::vector<size_t> bounds{0};
    BreakContext ctx;
    uint32_t prev = 0;
    size_t pos = 0;
    while (pos < len) {
        const size_t start = pos;
        const uint32_t cp = utf8_next(bytes, len, pos);
        const uint32_t cls = grapheme_class(cp);
        // ctx still describes the text before start here; updating it first would let cp count as
        // its own predecessor. Offset 0 is already in the list, hence start > 0.
        if (start > 0 && breaks_between(prev, cls, ctx)) {
            bounds.push_back(start);
        }
        ctx.update(cp, cls);
        prev = cls;
    }
    if (len > 0) {
        // Offsets pushed in the loop are below len, so it is added once: the bytes 65 CC 81 78
        // give 0, 3, 4.
        bounds.push_back(len);
    }
    return bounds;
}

} // namespace unicode
} // namespace velora
