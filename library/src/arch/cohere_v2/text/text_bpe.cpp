// Byte-fallback BPE by merge rank, and encoding with the special pieces split out.
#include <queue>

#include "arch/cohere_v2/text/text_processor.h"
#include "common/text/utf8_graphemes.h"

namespace velora {
namespace cohere_v2 {

namespace {

// A node of a doubly linked list kept in a vector; -1 ends the list on either side. Merging reuses
// the left node's slot, so indices held in the queue stay valid.
struct Symbol {
    int32_t id;
    int32_t prev;
    int32_t next;
    int32_t len; // bytes covered; 0 once merged into the left neighbour
};

struct Merge {
    // With the rank in the high half, the smallest value is the lowest rank, and equal ranks are
    // taken from the leftmost position.
    uint64_t rank_pos; // rank << 32 | index of the left symbol
    int32_t merged_id;
    bool operator>(const Merge &o) const { return rank_pos > o.rank_pos; }
};

// Splits the text into code points and gives each its own id if it has one. Failing that, the
// character becomes one symbol per byte, or part of an unknown symbol when byte pieces are
// lacking.
std::vector<Symbol> initial_symbols(const TextProcessor &tp, const std::string &text) {
    std::vector<Symbol> symbols;
    int32_t pending_unknown = -1;
    auto push = [&symbols](int32_t id, int32_t len) {
        const auto i = static_cast<int32_t>(symbols.size());
        symbols.push_back(Symbol{id, i - 1, i + 1, len});
    };
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const uint32_t cp = unicode::utf8_next(text.data(), text.size(), pos);
        const auto n = static_cast<int32_t>(pos - start);
        int32_t id = -1;
        if (cp < 128) {
            id = tp.ascii_ids[cp];
        } else {
            const auto it = tp.codepoint_ids.find(cp);
            id = it == tp.codepoint_ids.end() ? -1 : it->second;
        }
        if (id >= 0) {
            if (pending_unknown >= 0) {
                push(tp.unknown_id, pending_unknown);
                pending_unknown = -1;
            }
            push(id, n);
            continue;
        }
        // All or nothing: a character falls back to byte pieces only if each of its bytes has one,
        // so it is never half spelled out.
        bool all_bytes = true;
        for (size_t i = start; i < pos; ++i) {
            all_bytes = all_bytes && tp.byte_ids[static_cast<unsigned char>(text[i])] >= 0;
        }
        if (all_bytes) {
            for (size_t i = start; i < pos; ++i) {
                push(tp.byte_ids[static_cast<unsigned char>(text[i])], 1);
            }
        } else {
            // Neighbouring unknown characters share a single unknown_id symbol whose length counts
            // all their bytes.
            pending_unknown = (pending_unknown < 0 ? 0 : pending_unknown) + n;
        }
    }
    if (pending_unknown >= 0) {
        push(tp.unknown_id, pending_unknown);
    }
    if (!symbols.empty()) {
        symbols.back().next = -1;
    }
    return symbols;
}

} // namespace

// Merges the lowest-ranked adjacent pair until no rule applies. With symbols x y z and rules (y,
// z) rank 2 and (x, y) rank 5, y and z join first in slot 1. Slot 0 is then tried as x + yz, and
// the queued (x, y) entry is dropped unless that new pair yields the same merged id.
void TextProcessor::bpe(const std::string &normalized, std::vector<int32_t> &out) const {
    std::vector<Symbol> sym = initial_symbols(*this, normalized);
    std::priority_queue<Merge, std::vector<Merge>, std::greater<Merge>> queue;
    auto try_push = [&](int32_t left) {
        if (left < 0 || sym[left].next < 0) {
            return;
        }
        const MergeRule *rule = find_merge(sym[left].id, sym[sym[left].next].id);
        if (rule != nullptr) {
            queue.push(
                Merge{(static_cast<uint64_t>(static_cast<uint32_t>(rule->rank)) << 32) | static_cast<uint32_t>(left),
                      rule->merged_id});
        }
    };
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(sym.size()); ++i) {
        try_push(i);
    }
    while (!queue.empty()) {
        const Merge top = queue.top();
        queue.pop();
        const auto p = static_cast<int32_t>(top.rank_pos & 0xFFFFFFFFu);
        // The slot was absorbed by its left neighbour, or it has become the last symbol and has no
        // partner.
        if (sym[p].len == 0 || sym[p].next < 0) {
            continue;
        }
        const int32_t q = sym[p].next;
        // Queue entries are not withdrawn when a neighbour changes, so the pair is looked up again
        // and has to yield the same merged id.
        const MergeRule *rule = find_merge(sym[p].id, sym[q].id);
        if (rule == nullptr || rule->merged_id != top.merged_id) {
            continue;
        }
        sym[p].id = top.merged_id;
        sym[p].len += sym[q].len;
        sym[p].next = sym[q].next;
        // Length 0 marks the slot as dead for stale queue entries and for the final output loop.
        // Its length must already have been added to the left symbol.
        sym[q].len = 0;
        if (sym[p].next >= 0 && sym[p].next < static_cast<int32_t>(sym.size())) {
            sym[sym[p].next].prev = p;
        }
        // The merged symbol forms new pairs with both neighbours, and each may now match a rule.
        try_push(sym[p].prev);
        try_push(p);
    }
    for (const Symbol &s : sym) {
        if (s.len != 0) {
            out.push_back(s.id);
        }
    }
}

// Normalisation sees one segment at a time, so the special pieces found by encode bypass it and
// are matched against the raw text.
void TextProcessor::encode_segment(const char *bytes, size_t len, std::vector<int32_t> &out) const {
    if (len == 0) {
        return;
    }
    const std::string normalized = normalize(std::string(bytes, len));
    if (!normalized.empty()) {
        bpe(normalized, out);
    }
}

// Scans for special pieces with a trie and sends the text between them through BPE. The longest
// match at a position wins: with "ab" and "abc" in the trie, "abd" records "ab" at end 2, fails on
// 'd' and keeps "ab".
std::vector<int32_t> TextProcessor::encode(const std::string &text) const {
    std::vector<int32_t> out;
    out.reserve(text.size() / 3 + 4);
    size_t segment = 0;
    size_t r = 0;
    while (r < text.size()) {
        int32_t match_id = -1;
        size_t match_end = 0;
        int32_t node = 0;
        for (size_t i = r; i < text.size() && !added_trie.empty(); ++i) {
            int32_t next = -1;
            for (const auto &child : added_trie[node].children) {
                if (child.first == static_cast<unsigned char>(text[i])) {
                    next = child.second;
                    break;
                }
            }
            if (next < 0) {
                break;
            }
            node = next;
            if (added_trie[node].token_id >= 0) {
                match_id = added_trie[node].token_id;
                match_end = i + 1;
            }
        }
        if (match_id >= 0) {
            // Text before the match is encoded first so that ids stay in text order; then both
            // cursors jump past the piece.
            encode_segment(text.data() + segment, r - segment, out);
            out.push_back(match_id);
            r = segment = match_end;
        } else {
            ++r;
        }
    }
    // Encodes what follows the last special piece, or the whole text if there was none.
    encode_segment(text.data() + segment, text.size() - segment, out);
    return out;
}

} // namespace cohere_v2
} // namespace velora
