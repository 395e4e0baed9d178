// BPE encoding of byte-level ("gpt2") and raw-byte vocabularies: pre-tokenize, then merge the
// adjacent symbol pair of lowest rank (leftmost among equals) until no pair has a rank.
#include <algorithm>
#include <queue>
#include <string_view>

#include "common/text/tokenizer.h"
#include "common/text/unicode.h"
#include "log.h"

namespace velora {
namespace {

// A span of the pre-token being merged; a symbol merged into its left neighbour has length 0.
struct Symbol {
    size_t start;
    size_t len;
    // Neighbours as indices into the symbol array, -1 at either end. Indices are used because
    // symbols are never removed from the array, only unlinked.
    int prev;
    int next;
};

// A candidate merge as it stood when it was queued. Its symbols may change before it is popped, so
// text and size are kept to recognise an outdated entry.
struct Bigram {
    int left;
    int right;
    std::string_view text; // the merged bytes, inside the pre-token
    int32_t rank;
    size_t size;
};

// std::priority_queue puts the greatest element on top, so the reversed comparison brings up the
// lowest rank. Of two pairs with rank 3 whose left symbols are 5 and 2, the one at 2 pops first.
struct BigramGreater {
    bool operator()(const Bigram &a, const Bigram &b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// One symbol array and one queue per encode call, reused across pre-tokens.
// rank_of(left, right, merged text) gives the pair's rank, or -1 when it has none.
template <class RankFn> class Merger {
  public:
    explicit Merger(RankFn rank_of) : rank_of_(std::move(rank_of)) {}

    // Splits `piece` into symbols of char_len(byte) bytes each, then merges.
    template <class CharLen> void run(const std::string &piece, CharLen char_len) {
        // Only the address is kept, and symbol texts are views into the piece, so it must stay
        // alive and unchanged until each() is done.
        piece_ = &piece;
        symbols_.clear();
        queue_ = {};
        for (size_t i = 0; i < piece.size();) {
            // Clamped so that a character cut off at the end of the piece does not reach beyond
            // it. char_len must return at least 1, or the loop would not advance.
            const size_t len = std::min(char_len(piece[i]), piece.size() - i);
            const int index = static_cast<int>(symbols_.size());
            symbols_.push_back({i, len, index - 1, -1});
            if (index > 0) symbols_[static_cast<size_t>(index - 1)].next = index;
            i += len;
        }
        for (size_t i = 1; i < symbols_.size(); ++i)
            try_pair(static_cast<int>(i - 1), static_cast<int>(i));
        while (!queue_.empty()) {
            const Bigram b = queue_.top();
            queue_.pop();
            Symbol &l = symbols_[static_cast<size_t>(b.left)];
            Symbol &r = symbols_[static_cast<size_t>(b.right)];
            // Merging does not remove queued entries, so outdated ones are dropped here. In "abc"
            // both "ab" and "bc" are queued; once "ab" is merged, symbol b has length 0 and the
            // "bc" entry is skipped. The size test catches a symbol that has grown since.
            if (l.len == 0 || r.len == 0 || l.len + r.len != b.size || text(l.start, b.size) != b.text) continue;
            // The right symbol starts where the left one ends, so lengthening the left span covers
            // the merged text without copying.
            l.len += r.len;
            r.len = 0;
            l.next = r.next;
            if (r.next >= 0) symbols_[static_cast<size_t>(r.next)].prev = b.left;
            // A merge creates at most two new adjacent pairs, one on each side, and only these
            // need ranking. Queueing does not resize the symbol array, so the references l and r
            // stay valid.
            if (l.prev >= 0) try_pair(l.prev, b.left);
            if (l.next >= 0) try_pair(b.left, l.next);
        }
    }

    // The remaining symbols' texts, left to right.
    template <class Fn> bool each(Fn fn) const {
        // Symbol 0 has no left neighbour and so is never merged away, which makes it a sure start.
        // Following next passes over absorbed symbols. Returns false as soon as fn does.
        for (int i = symbols_.empty() ? -1 : 0; i >= 0; i = symbols_[static_cast<size_t>(i)].next) {
            const Symbol &s = symbols_[static_cast<size_t>(i)];
            if (!fn(text(s.start, s.len))) return false;
        }
        return true;
    }

  private:
    std::string_view text(size_t start, size_t len) const { return std::string_view(*piece_).substr(start, len); }

    void try_pair(int left, int right) {
        const Symbol &l = symbols_[static_cast<size_t>(left)];
        const Symbol &r = symbols_[static_cast<size_t>(right)];
        const std::string_view merged = text(l.start, l.len + r.len);
        const int32_t rank = rank_of_(text(l.start, l.len), text(r.start, r.len), merged);
        if (rank >= 0) queue_.push({left, right, merged, rank, merged.size()});
    }

    RankFn rank_of_;
    const std::string *piece_ = nullptr;
    std::vector<Symbol> symbols_;
    std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater> queue_;
};

// The caller's key buffer is reused to spare a new string per lookup. It holds the looked-up text
// afterwards, which the error message in encode_byte_bpe relies on.
int32_t lookup(const std::unordered_map<std::string, int32_t> &map, std::string &key, std::string_view text) {
    key.assign(text.data(), text.size());
    const auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

} // namespace

// A failure part-way leaves in `out` the ids of what was encoded before it, so callers must check
// the status.
velora_status Tokenizer::encode(const std::string &text, std::vector<int32_t> &out) const {
    out.clear();
    if (kind == TokenizerKind::raw_bytes) return encode_raw_bytes(text, out);
    return encode_byte_bpe(text, out);
}

velora_status Tokenizer::encode_raw_bytes(const std::string &text, std::vector<int32_t> &out) const {
    if (pieces.empty()) return VELORA_ERR_GGUF_LOAD;
    if (text.empty()) return VELORA_OK;
    if (!pre.empty() && pre != "gpt2") {
        log_msg(VELORA_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                pre.c_str());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    std::string key;
    // There are no merge rules here: a pair may merge when its joined text is a piece, and that
    // piece's id is the rank. With "a" = 1, "ab" = 5 and "bc" = 3, and no piece "abc", the text
    // "abc" merges "bc" first and gives 1, 3.
    Merger merger(
        [&](std::string_view, std::string_view, std::string_view merged) { return lookup(piece_ids, key, merged); });
    velora_status status = VELORA_OK;
    for (const std::string &piece : unicode::pretokenize_gpt2_raw_bytes(text)) {
        // Symbols start as single bytes, so a multi-byte character is put together only if the
        // vocabulary has pieces for the steps.
        merger.run(piece, [](char) { return size_t{1}; });
        const bool ok = merger.each([&](std::string_view sym) {
            const int32_t id = lookup(piece_ids, key, sym);
            if (id >= 0) {
                out.push_back(id);
                return true;
            }
            for (char c : sym) {
                const int32_t byte_id = lookup(piece_ids, key, std::string_view(&c, 1));
                if (byte_id < 0) {
                    log_msg(VELORA_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                            static_cast<unsigned>(static_cast<unsigned char>(c)));
                    status = VELORA_ERR_GGUF_LOAD;
                    return false;
                }
                out.push_back(byte_id);
            }
            return true;
        });
        if (!ok) return status;
    }
    return VELORA_OK;
}

velora_status Tokenizer::encode_byte_bpe(const std::string &text, std::vector<int32_t> &out) const {
    if (model != "gpt2") return VELORA_ERR_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
        log_msg(VELORA_LOG_ERROR,
                "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return VELORA_ERR_GGUF_LOAD;
    }
    if (text.empty()) return VELORA_OK;

    // Stays in force for an empty name, "qwen2" and, after a warning, an unknown name.
    std::vector<std::string> (*pretokenize)(const std::string &) = unicode::pretokenize_qwen2;
    if (pre == "gpt2") {
        pretokenize = unicode::pretokenize_gpt2;
    } else if (pre == "granite") {
        pretokenize = unicode::pretokenize_granite;
    } else if (pre == "tekken") {
        pretokenize = unicode::pretokenize_tekken;
    } else if (!pre.empty() && pre != "qwen2") {
        log_msg(VELORA_LOG_WARNING, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                pre.c_str());
    }

    std::string key;
    Merger merger([&](std::string_view left, std::string_view right, std::string_view) {
        key.assign(left.data(), left.size());
        // The separator keeps rules with the same joined text apart: "a" + "bc" and "ab" + "c"
        // both spell "abc" but may have different ranks.
        key.push_back(k_merge_separator);
        key.append(right.data(), right.size());
        const auto it = merge_ranks.find(key);
        return it == merge_ranks.end() ? -1 : it->second;
    });
    const auto char_len = [](char c) { return unicode::len_utf8(c); };
    for (const std::string &piece : pretokenize(text)) {
        merger.run(piece, char_len);
        const bool ok = merger.each([&](std::string_view sym) {
            const int32_t id = lookup(piece_ids, key, sym);
            if (id >= 0) {
                out.push_back(id);
                return true;
            }
            // A merge rule can produce text that is not itself a piece. Such a symbol is split
            // back into characters: a missing "ab" gives the ids of "a" and "b", and encoding
            // fails if one of those is missing too.
            for (size_t i = 0; i < sym.size();) {
                const size_t len = std::min(char_len(sym[i]), sym.size() - i);
                const int32_t char_id = lookup(piece_ids, key, sym.substr(i, len));
                if (char_id < 0) {
                    log_msg(VELORA_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                            key.c_str());
                    return false;
                }
                out.push_back(char_id);
                i += len;
            }
            return true;
        });
        if (!ok) return VELORA_ERR_GGUF_LOAD;
    }
    return VELORA_OK;
}

} // namespace velora
