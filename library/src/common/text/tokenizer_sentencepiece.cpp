// SentencePiece encoding restricted to an id range: fold the text, split it into characters behind
// a leading word marker, then join the adjacent pair whose text has the lowest id until none has one.
#include <string>
#include <vector>

#include "common/text/blanks.h"
#include "common/text/tokenizer.h"

namespace velora {
namespace {

const std::string &word_marker() {
    static const std::string m = "\xE2\x96\x81"; // U+2581
    return m;
}

// Length of the character at i: the byte and every continuation byte after it.
size_t char_len(const std::string &text, size_t i) {
    // The result is at least 1 even for a stray byte, so loops that step by it always end, and
    // malformed text passes through without an exception.
    size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80)
        ++j;
    return j - i;
}

// The lead byte's mask depends on the length, and each further byte adds 6 bits: E3 80 80 gives 3
// << 12 = 0x3000. Nothing is validated.
uint32_t char_value(const std::string &text, size_t i, size_t len) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (len == 1) return b;
    uint32_t v = b & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    for (size_t k = 1; k < len; ++k)
        v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    return v;
}

std::string fold(const std::string &text) {
    static const char *const k_lig[] = {"ff", "fi", "fl", "ffi", "ffl"};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t len = char_len(text, i);
        const uint32_t v = char_value(text, i, len);
        if (len == 1 && (v == '\t' || v == '\n' || v == '\r')) {
            out.push_back(' ');
        } else if (len > 1 && (v == 0x00A0 || v == 0x3000)) {
            out.push_back(' ');
        } else if (len > 1 && v == 0x2026) {
            out += "...";
        } else if (len > 1 && v >= 0xFF01 && v <= 0xFF5E) {
            // Full-width forms lie in ASCII order: U+FF21 gives 0x20 + 0x21 = 0x41, "A".
            out.push_back(static_cast<char>(v - 0xFF01 + 0x21));
        } else if (len > 1 && v >= 0xFB00 && v <= 0xFB04) {
            out += k_lig[v - 0xFB00];
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

} // namespace

velora_status Tokenizer::encode_sentencepiece_bpe(const std::string &text, std::vector<int32_t> &out, int32_t first,
                                                  int32_t end, bool collapse_spaces) const {
    out.clear();
    if (model != "unigram" && model != "bpe") return VELORA_ERR_NOT_IMPLEMENTED;
    const auto n = static_cast<int64_t>(pieces.size());
    const int64_t lo = first < 0 ? 0 : first;
    // Clamped to the vocabulary. If first is not below the end, the range is empty and all text
    // becomes unknown.
    const int64_t hi = end < 0 || end > n ? n : end;

    std::string folded = fold(text);
    // Runs after folding, because folding can create new spaces.
    if (collapse_spaces) folded = text::collapse_space_runs(folded);
    if (folded.empty()) return VELORA_OK;

    std::vector<std::string> symbols;
    // "a b" becomes marker, "a", marker, "b", so the first word can match pieces that begin with
    // the marker.
    symbols.push_back(word_marker());
    for (size_t i = 0; i < folded.size();) {
        const size_t len = char_len(folded, i);
        symbols.push_back(folded[i] == ' ' ? word_marker() : folded.substr(i, len));
        i += len;
    }

    std::unordered_map<std::string, int32_t> ids;
    int32_t unk = -1;
    for (int64_t id = lo; id < hi; ++id) {
        const auto i = static_cast<int32_t>(id);
        const std::string &piece = pieces[static_cast<size_t>(id)];
        const int32_t type = type_of(i);
        if (type == k_token_type_unknown || piece == "<unk>") {
            if (unk < 0) unk = i;
            continue;
        }
        // Control pieces are left out so that text spelling one is not encoded as its id.
        if (type == k_token_type_control || piece.empty()) continue;
        ids.emplace(piece, i);
    }
    // This fallback may lie outside the requested range.
    if (unk < 0) unk = unknown_id;
    if (unk < 0) return VELORA_ERR_GGUF_LOAD;

    std::string joined;
    // Each round scans all pairs and joins one, so the time grows with the square of the text
    // length. The strict comparison keeps the leftmost of equal pairs.
    for (;;) {
        size_t best = 0;
        int32_t best_id = -1;
        for (size_t k = 0; k + 1 < symbols.size(); ++k) {
            joined = symbols[k];
            joined += symbols[k + 1];
            const auto it = ids.find(joined);
            if (it != ids.end() && (best_id < 0 || it->second < best_id)) {
                best = k;
                best_id = it->second;
            }
        }
        if (best_id < 0) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    // A run of unknown symbols gives a single unknown id: a known symbol followed by two unknown
    // ones yields two ids.
    bool after_unknown = false;
    for (const std::string &sym : symbols) {
        const auto it = ids.find(sym);
        if (it != ids.end()) {
            out.push_back(it->second);
            after_unknown = false;
        } else if (!after_unknown) {
            out.push_back(unk);
            after_unknown = true;
        }
    }
    return VELORA_OK;
}

} // namespace velora
