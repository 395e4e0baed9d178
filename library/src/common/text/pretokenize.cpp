// Hand-written scanners over code points, one per splitting rule. Each returns the end offset of
// every piece; the pieces are re-encoded (and byte-mapped) by pretokenize().
#include <string>
#include <vector>

#include "common/text/unicode.h"

namespace velora {
namespace unicode {
namespace {

constexpr uint32_t k_cr = 0x0D;
constexpr uint32_t k_lf = 0x0A;
constexpr uint32_t k_blank = 0x20;
constexpr uint32_t k_apostrophe = 0x27;

// Code points with their flags, and flag 0 / code point 0 beyond either end.
class Scan {
  public:
    // Keeps a reference to cpts, which must outlive the scan; the flags are computed once up front
    // because the rules test the same positions repeatedly.
    explicit Scan(const std::vector<uint32_t> &cpts) : cpts_(cpts) {
        flags_.reserve(cpts.size());
        for (uint32_t cp : cpts)
            flags_.push_back(flags_from_cpt(cp));
    }
    size_t size() const { return cpts_.size(); }
    // Reads past the end yield 0, so the rules can look ahead freely. Where the end must differ
    // from a real U+0000, or from a code point without flags, in() has to be asked as well.
    uint32_t cpt(size_t i) const { return i < cpts_.size() ? cpts_[i] : 0; }
    uint16_t flags(size_t i) const { return i < flags_.size() ? flags_[i] : 0; }
    bool in(size_t i) const { return i < cpts_.size(); }
    bool letter(size_t i) const { return (flags(i) & CPT_LETTER) != 0; }
    bool number(size_t i) const { return (flags(i) & CPT_NUMBER) != 0; }
    bool space(size_t i) const { return (flags(i) & CPT_WHITESPACE) != 0; }
    bool line_end(size_t i) const { return in(i) && (cpt(i) == k_cr || cpt(i) == k_lf); }
    // [^\s\p{L}\p{N}]
    bool other(size_t i) const { return in(i) && (flags(i) & (CPT_WHITESPACE | CPT_LETTER | CPT_NUMBER)) == 0; }
    // ASCII-folded code point.
    uint32_t lower(size_t i) const {
        const uint32_t c = cpt(i);
        return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    }
    // The first index from i on where pred fails, or size() at the end; i itself when nothing
    // matches.
    size_t run(size_t i, bool (Scan::*pred)(size_t) const) const {
        while (in(i) && (this->*pred)(i))
            ++i;
        return i;
    }

  private:
    const std::vector<uint32_t> &cpts_;
    std::vector<uint16_t> flags_;
};

// 's 't 're 've 'm 'll 'd at pos; 0 when none. `fold` compares after ASCII lower-casing.
size_t contraction(const Scan &s, size_t pos, bool fold) {
    // No word boundary is required after the suffix: "'star" is cut into "'s" and "tar".
    if (s.cpt(pos) != k_apostrophe || !s.in(pos + 1)) return 0;
    const uint32_t c1 = fold ? s.lower(pos + 1) : s.cpt(pos + 1);
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
    if (!s.in(pos + 2)) return 0;
    const uint32_t c2 = fold ? s.lower(pos + 2) : s.cpt(pos + 2);
    if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
    return 0;
}

// \s*[\r\n]+ | \s+(?!\S) | \s+ at a whitespace code point: the end of the piece.
size_t whitespace_piece(const Scan &s, size_t pos) {
    const size_t end = s.run(pos, &Scan::space);
    // Searches backwards, so the piece ends after the last line end of the run. For two spaces, a
    // line feed, two spaces and x, the first piece is 3 long.
    for (size_t i = end; i > pos; --i)
        if (s.line_end(i - 1)) return i;
    // Leaves the last whitespace code point to the following piece, where a blank can become the
    // prefix of a word or punctuation. At the end of the text the run stays whole.
    if (end - pos >= 2 && s.in(end)) return end - 1;
    return end;
}

// The piece end at pos of the qwen2 rule (granite: numbers in threes, no line ends after punctuation).
size_t qwen2_piece(const Scan &s, size_t pos, bool granite) {
    // Has to precede the letter rule, which would take the apostrophe as a prefix and swallow
    // "'re" together with any letters after it.
    if (const size_t n = contraction(s, pos, true)) return pos + n;
    // One code point that is no letter, digit or line end may lead a word, so " cat", "(cat" and a
    // tab before cat are single pieces. Starting the run at pos + 1 serves both cases, as pos is
    // then either the prefix or the first letter.
    if (!s.line_end(pos) && !s.number(pos) && (s.letter(pos) || s.letter(pos + 1)))
        return s.run(pos + 1, &Scan::letter);
    if (s.number(pos)) {
        if (!granite) return pos + 1;
        size_t end = pos + 1;
        // "12345" becomes "123" and "45" here, while the plain rule returns five pieces.
        while (end < pos + 3 && s.number(end))
            ++end;
        return end;
    }
    // Only U+0020 can lead punctuation; another whitespace code point falls through to
    // whitespace_piece().
    const size_t p = s.cpt(pos) == k_blank ? pos + 1 : pos;
    if (s.other(p)) {
        const size_t end = s.run(p, &Scan::other);
        return granite ? end : s.run(end, &Scan::line_end);
    }
    if (s.space(pos)) return whitespace_piece(s, pos);
    return pos + 1;
}

// True for any letter outside a-z and for marks. Letters beyond ASCII therefore count as upper and
// as lower, which is why the matchers below have to deal with overlap.
bool tekken_upper(const Scan &s, size_t i) {
    const uint16_t f = s.flags(i);
    if (!s.in(i)) return false;
    if (f & CPT_MARK) return true;
    return (f & CPT_LETTER) && !(s.cpt(i) >= 'a' && s.cpt(i) <= 'z');
}

// The counterpart of tekken_upper(): any letter outside A-Z, and marks.
bool tekken_lower(const Scan &s, size_t i) {
    const uint16_t f = s.flags(i);
    if (!s.in(i)) return false;
    if (f & CPT_MARK) return true;
    return (f & CPT_LETTER) && !(s.cpt(i) >= 'A' && s.cpt(i) <= 'Z');
}

// U*O+ from start: the end, or 0 when it does not match.
size_t tekken_upper_then_lower(const Scan &s, size_t start) {
    size_t j = start;
    while (tekken_upper(s, j))
        ++j;
    size_t k = j;
    while (tekken_lower(s, k))
        ++k;
    if (k > j) return k;
    // The U run took everything and left nothing for O+, so it gives code points back until one
    // also counts as lower. In U+00E9 followed by A, the A fails and U+00E9 matches, which ends
    // the piece after 1.
    for (size_t m = j; m > start; --m)
        if (tekken_lower(s, m - 1)) return m;
    return 0;
}

// U+O* from start: the end, or 0 when it does not match.
size_t tekken_upper_run(const Scan &s, size_t start) {
    size_t j = start;
    while (tekken_upper(s, j))
        ++j;
    if (j == start) return 0;
    while (tekken_lower(s, j))
        ++j;
    return j;
}

size_t tekken_piece(const Scan &s, size_t pos) {
    // One leading code point that is no letter, number or line end may join the word, provided
    // something follows it.
    const bool prefix = s.in(pos + 1) && !s.line_end(pos) && !s.letter(pos) && !s.number(pos);
    if (prefix)
        if (const size_t e = tekken_upper_then_lower(s, pos + 1)) return e;
    // The order of these attempts decides the cut: the O+ form goes before the U+ form, and within
    // each the prefixed start goes first.
    if (const size_t e = tekken_upper_then_lower(s, pos)) return e;
    if (prefix)
        if (const size_t e = tekken_upper_run(s, pos + 1)) return e;
    if (const size_t e = tekken_upper_run(s, pos)) return e;
    if (s.number(pos)) return pos + 1;
    const size_t p = s.cpt(pos) == k_blank ? pos + 1 : pos;
    if (s.other(p)) {
        size_t end = s.run(p, &Scan::other);
        // A slash directly after punctuation is already part of the run; this loop also takes one
        // that comes after line ends, so "}", a line feed and "/" form one piece.
        while (s.line_end(end) || (s.in(end) && s.cpt(end) == '/'))
            ++end;
        return end;
    }
    if (s.space(pos)) return whitespace_piece(s, pos);
    return pos + 1;
}

size_t gpt2_piece(const Scan &s, size_t pos) {
    // Case-sensitive: "don't" gives "don" and "'t", but "DON'T" gives "DON", "'" and "T".
    if (const size_t n = contraction(s, pos, false)) return pos + n;
    // Only U+0020 attaches to what follows, and here it does so for numbers too: " 123" is one
    // piece. A tab before a word stands alone.
    const size_t p = s.cpt(pos) == k_blank ? pos + 1 : pos;
    if (s.letter(p)) return s.run(p, &Scan::letter);
    if (s.number(p)) return s.run(p, &Scan::number);
    if (s.other(p)) return s.run(p, &Scan::other);
    if (s.space(pos)) {
        const size_t end = s.run(pos, &Scan::space);
        // Before a word, every whitespace code point but the last is a piece of its own.
        if (end - pos >= 2 && s.in(end)) return pos + 1;
        return end;
    }
    return pos + 1;
}

// Calls the rule at the end of the previous piece until the text is used up. The ends rise
// strictly and the last equals the number of code points, so the pieces cover the text without
// gaps; empty input gives no ends.
template <class Piece> std::vector<size_t> split(const std::vector<uint32_t> &cpts, Piece piece) {
    const Scan s(cpts);
    std::vector<size_t> ends;
    for (size_t pos = 0; pos < s.size();) {
        size_t end = piece(s, pos);
        // Forces progress of at least one code point, without which a rule returning pos would
        // loop forever.
        if (end <= pos) end = pos + 1;
        if (end > s.size()) end = s.size();
        ends.push_back(end);
        pos = end;
    }
    return ends;
}

// The offsets count code points, not bytes, so each slice is encoded again from cpts before it is
// stored.
std::vector<std::string> pieces(const std::string &text, std::vector<size_t> (*offsets)(const std::vector<uint32_t> &),
                                bool byte_mapped) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    const std::vector<size_t> ends = offsets(cpts);
    out.reserve(ends.size());
    size_t start = 0;
    std::string utf8;
    for (size_t end : ends) {
        utf8.clear();
        for (size_t i = start; i < end; ++i)
            utf8 += cpt_to_utf8(cpts[i]);
        // Mapping works byte by byte on the UTF-8 form, so a code point of three bytes passes
        // through byte_to_unicode() three times.
        if (byte_mapped) {
            std::string mapped;
            mapped.reserve(utf8.size() * 2);
            for (char c : utf8)
                mapped += byte_to_unicode(static_cast<uint8_t>(c));
            out.push_back(std::move(mapped));
        } else {
            out.push_back(utf8);
        }
        start = end;
    }
    return out;
}

// pieces() takes a plain function pointer with one parameter, so these two wrappers fix the
// granite flag.
std::vector<size_t> qwen2_offsets(const std::vector<uint32_t> &cpts) { return qwen2_split_offsets(cpts, false); }
std::vector<size_t> granite_offsets(const std::vector<uint32_t> &cpts) { return qwen2_split_offsets(cpts, true); }

} // namespace

std::vector<size_t> qwen2_split_offsets(const std::vector<uint32_t> &cpts, bool granite) {
    return split(cpts, [granite](const Scan &s, size_t pos) { return qwen2_piece(s, pos, granite); });
}

std::vector<size_t> tekken_split_offsets(const std::vector<uint32_t> &cpts) { return split(cpts, tekken_piece); }

std::vector<size_t> gpt2_split_offsets(const std::vector<uint32_t> &cpts) { return split(cpts, gpt2_piece); }

std::vector<std::string> pretokenize_qwen2(const std::string &text) { return pieces(text, qwen2_offsets, true); }
std::vector<std::string> pretokenize_granite(const std::string &text) { return pieces(text, granite_offsets, true); }
std::vector<std::string> pretokenize_tekken(const std::string &text) {
    return pieces(text, tekken_split_offsets, true);
}
std::vector<std::string> pretokenize_gpt2(const std::string &text) { return pieces(text, gpt2_split_offsets, true); }
// Cuts exactly where pretokenize_gpt2() does but returns the pieces as UTF-8 without the byte
// mapping.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string &text) {
    return pieces(text, gpt2_split_offsets, false);
}

} // namespace unicode
} // namespace velora
