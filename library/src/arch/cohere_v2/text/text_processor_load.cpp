// Loading of the text processor: the tokenizer arrays, the merge table and the character map.
#include <cstdio>
#include <cstring>

#include "arch/cohere_v2/text/text_processor.h"
#include "common/text/utf8_graphemes.h"
#include "gguf.h"
#include "log.h"

namespace velora {
namespace cohere_v2 {

namespace {

// Logs the reason and returns the load error, so a failing check can report and leave in one
// statement.
velora_status refuse(const char *why) {
    log_msg(VELORA_LOG_ERROR, "cohere_v2: tokenizer: %s", why);
    return VELORA_ERR_GGUF_LOAD;
}

bool read_str_array(const gguf_context *ctx, const char *key, std::vector<std::string> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
        return false;
    }
    out.resize(gguf_get_arr_n(ctx, id));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = gguf_get_arr_str(ctx, id, i);
    }
    return true;
}

bool read_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) {
        return false;
    }
    out.resize(gguf_get_arr_n(ctx, id));
    // An empty array is a successful read. The guard keeps memcpy away from the pointers of an
    // array without elements.
    if (!out.empty()) {
        std::memcpy(out.data(), gguf_get_arr_data(ctx, id), out.size() * sizeof(int32_t));
    }
    return true;
}

// The id is widened to 64 bits before any range check, so an unsigned value above the int32 range
// stays positive and is caught by the upper bound in load_tables instead of turning negative.
bool read_id(const gguf_context *ctx, int64_t &value) {
    const int64_t id = gguf_find_key(ctx, "tokenizer.ggml.unknown_token_id");
    if (id < 0) {
        return false;
    }
    switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_UINT32:
        value = gguf_get_val_u32(ctx, id);
        return true;
    case GGUF_TYPE_INT32:
        value = gguf_get_val_i32(ctx, id);
        return true;
    default:
        return false;
    }
}

bool read_u8_array(const gguf_context *ctx, std::vector<uint8_t> &out) {
    const int64_t id = gguf_find_key(ctx, "tokenizer.ggml.precompiled_charsmap");
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
        return false;
    }
    const gguf_type t = gguf_get_arr_type(ctx, id);
    // Both signednesses are accepted because the bytes are copied unchanged and read as unsigned
    // afterwards.
    if (t != GGUF_TYPE_UINT8 && t != GGUF_TYPE_INT8) {
        return false;
    }
    out.resize(gguf_get_arr_n(ctx, id));
    if (!out.empty()) {
        std::memcpy(out.data(), gguf_get_arr_data(ctx, id), out.size());
    }
    return true;
}

// Keeps the low byte and bit 31. A unit with bit 31 set can therefore never equal a plain byte,
// which makes label comparisons fail on value units.
uint32_t unit_label(uint32_t u) { return u & 0x800000FFu; }
// The offset sits in bits 10 and up, and bit 9 scales it by 256, since (1 << 9) >> 6 is a shift of
// 8. For example 0xC00 gives 3, while 0xE00 gives 3 << 8 = 768.
uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

} // namespace

// The order matters: build_vocab needs the tokens and their types, and build_merges resolves its
// pieces through the finished vocabulary. The character map depends only on the bytes that
// load_tables read. The first failure ends the load.
velora_status TextProcessor::load(const gguf_context *ctx) {
    const velora_status st = load_tables(ctx);
    if (st != VELORA_OK) {
        return st;
    }
    std::vector<std::string> merges;
    if (!read_str_array(ctx, "tokenizer.ggml.merges", merges)) {
        return refuse("tokenizer.ggml.merges missing or not a string array");
    }
    if (build_vocab() != VELORA_OK) {
        return VELORA_ERR_GGUF_LOAD;
    }
    if (build_merges(merges) != VELORA_OK) {
        return VELORA_ERR_GGUF_LOAD;
    }
    return build_charsmap();
}

velora_status TextProcessor::load_tables(const gguf_context *ctx) {
    if (!read_str_array(ctx, "tokenizer.ggml.tokens", tokens) || tokens.empty()) {
        return refuse("tokenizer.ggml.tokens missing or not a string array");
    }
    const size_t n = tokens.size();
    // The token types and the labels are indexed by token id, so both arrays must have exactly one
    // entry per token.
    if (!read_i32_array(ctx, "tokenizer.ggml.token_type", token_types) || token_types.size() != n) {
        return refuse("tokenizer.ggml.token_type missing or not int32[n_tokens]");
    }
    if (!read_i32_array(ctx, "stt.cohere_v2.ctc.token_to_label", token_to_label) || token_to_label.size() != n) {
        return refuse("stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]");
    }
    for (int32_t label : token_to_label) {
        if (label < -2) {
            return refuse("stt.cohere_v2.ctc.token_to_label holds an unknown sentinel");
        }
    }
    int64_t unk = -1;
    if (!read_id(ctx, unk) || unk < 0 || unk >= static_cast<int64_t>(n)) {
        return refuse("tokenizer.ggml.unknown_token_id missing or out of range");
    }
    unknown_id = static_cast<int32_t>(unk);
    if (!read_u8_array(ctx, charsmap)) {
        return refuse("tokenizer.ggml.precompiled_charsmap missing or not a byte array");
    }
    return VELORA_OK;
}

velora_status TextProcessor::build_vocab() {
    vocab.clear();
    codepoint_ids.clear();
    // Node 0 is the root of the trie of special pieces and must exist before the first piece is
    // inserted.
    added_trie.assign(1, AddedNode{});
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string &piece = tokens[i];
        const auto id = static_cast<int32_t>(i);
        // Pieces must be unique, since the map from text to id can hold just one id for each.
        if (!vocab.emplace(piece, id).second) {
            return refuse("duplicate token in tokenizer.ggml.tokens");
        }
        if (!piece.empty()) {
            size_t pos = 0;
            const uint32_t cp = unicode::utf8_next(piece.data(), piece.size(), pos);
            // The piece is a single code point exactly when one decoding step consumes all its
            // bytes. emplace keeps the earlier id if two pieces decode to the same code point.
            if (pos == piece.size()) {
                codepoint_ids.emplace(cp, id);
            }
        }
        if (!is_special(id)) {
            continue;
        }
        if (piece.empty()) {
            return refuse("empty special token");
        }
        // Walks the piece byte by byte from the root, adding nodes where no child fits. Pieces
        // with a common beginning share its nodes, and the id is stored on the node of the last
        // byte, so one special piece may be a prefix of another.
        int32_t node = 0;
        for (unsigned char byte : piece) {
            int32_t next = -1;
            for (const auto &child : added_trie[node].children) {
                if (child.first == byte) {
                    next = child.second;
                    break;
                }
            }
            if (next < 0) {
                // The new node's index is the size before it is appended. Nodes refer to each
                // other by index because growing the vector can move them, which would invalidate
                // pointers.
                next = static_cast<int32_t>(added_trie.size());
                added_trie[node].children.emplace_back(byte, next);
                added_trie.emplace_back();
            }
            node = next;
        }
        added_trie[node].token_id = id;
    }
    for (int b = 0; b < 256; ++b) {
        char name[8];
        // Byte 10 is looked up as "<0x0A>": six characters and the terminator, which fit the
        // buffer. The hex digits must be upper case to match. A byte without such a piece gets -1.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto it = vocab.find(name);
        byte_ids[b] = it == vocab.end() ? -1 : it->second;
    }
    // Copies the ASCII part of codepoint_ids into a flat array, with -1 for characters that have
    // no piece of their own.
    for (uint32_t c = 0; c < 128; ++c) {
        const auto it = codepoint_ids.find(c);
        ascii_ids[c] = it == codepoint_ids.end() ? -1 : it->second;
    }
    return VELORA_OK;
}

namespace {

constexpr uint64_t kFibonacciHash = 0x9E3779B97F4A7C15ull;

// The product wraps modulo 2^64 and the shift keeps its top bits, so the slot is below the table
// size as long as shift is 64 minus the base-2 logarithm of that size.
size_t merge_slot(uint64_t key, uint32_t shift) { return static_cast<size_t>((key * kFibonacciHash) >> shift); }

uint64_t merge_key(int32_t left, int32_t right) {
    // Ids 5 and 7 give 0x0000000500000007. The cast through uint32_t stops a negative right id
    // from spreading sign bits over the left half.
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

} // namespace

velora_status TextProcessor::build_merges(const std::vector<std::string> &merges) {
    size_t slots = 16;
    uint32_t log2 = 4;
    // Keeps the size a power of two, which the wrap-around mask needs, and at least twice the
    // number of merges. With 100 merges it grows from 16 to 256, log2 is 8 and the shift 56. At
    // least half the slots stay empty, so probing for an absent pair comes to an end.
    while (slots < 2 * merges.size()) {
        slots *= 2;
        ++log2;
    }
    merge_table.assign(slots, MergeRule{});
    merge_shift = 64 - log2;
    for (size_t k = 0; k < merges.size(); ++k) {
        const std::string &m = merges[k];
        const size_t space = m.find(' ');
        if (space == std::string::npos) {
            return refuse("tokenizer.ggml.merges entry without a space");
        }
        const std::string left = m.substr(0, space);
        const std::string right = m.substr(space + 1);
        const auto l = vocab.find(left);
        const auto r = vocab.find(right);
        // The joined text must be a token as well, because its id is what the merge produces.
        const auto joined = vocab.find(left + right);
        if (l == vocab.end() || r == vocab.end() || joined == vocab.end()) {
            return refuse("tokenizer.ggml.merges entry outside the vocabulary");
        }
        const uint64_t key = merge_key(l->second, r->second);
        size_t slot = merge_slot(key, merge_shift);
        // Linear probing stops at an empty slot or at the same pair. A repeated pair thus
        // overwrites its earlier rule, and the later rank stands.
        while (merge_table[slot].key != ~uint64_t{0} && merge_table[slot].key != key) {
            slot = (slot + 1) & (slots - 1);
        }
        // The rank is the position in the merge list.
        merge_table[slot] = MergeRule{key, static_cast<int32_t>(k), joined->second};
    }
    return VELORA_OK;
}

const TextProcessor::MergeRule *TextProcessor::find_merge(int32_t left, int32_t right) const {
    // Negative ids are turned away before hashing. The pair (-1, -1) would otherwise form the
    // all-ones key that marks an empty slot and match one.
    if (merge_table.empty() || left < 0 || right < 0) {
        return nullptr;
    }
    const uint64_t key = merge_key(left, right);
    const size_t mask = merge_table.size() - 1;
    for (size_t slot = merge_slot(key, merge_shift);; slot = (slot + 1) & mask) {
        const MergeRule &rule = merge_table[slot];
        if (rule.key == key) {
            return &rule;
        }
        if (rule.key == ~uint64_t{0}) {
            return nullptr;
        }
    }
}

// Takes the blob apart: a 4-byte trie size in bytes, the trie units, then the block of replacement
// strings. The units are copied into a vector of their own, which gives them the alignment of
// uint32_t.
velora_status TextProcessor::build_charsmap() {
    if (charsmap.size() < 4) {
        return refuse("precompiled charsmap too short");
    }
    uint32_t trie_size = 0;
    std::memcpy(&trie_size, charsmap.data(), 4);
    const uint64_t n_units = trie_size / 4;
    // At least one unit is required because the root is read without a further check. The sum is
    // computed in 64 bits, so a huge trie size cannot wrap past the comparison.
    if (trie_size < 4 || 4 + 4 * n_units > charsmap.size()) {
        return refuse("precompiled charsmap: trie size out of range");
    }
    charsmap_units.resize(n_units);
    std::memcpy(charsmap_units.data(), charsmap.data() + 4, n_units * 4);
    charsmap_strings_offset = 4 + 4 * n_units;
    const char *strings = reinterpret_cast<const char *>(charsmap.data()) + charsmap_strings_offset;
    if (!unicode::utf8_valid(strings, charsmap.size() - charsmap_strings_offset)) {
        return refuse("precompiled charsmap: normalized strings are not UTF-8");
    }
    charsmap_first_bytes.fill(0);
    const uint32_t root = unit_offset(charsmap_units[0]);
    // Takes the first trie step for every byte in advance, so normalize can pass over bytes that
    // begin no key. Byte 0 stays unset, matching the lookup, which stops at a zero byte.
    for (uint32_t b = 1; b < 256; ++b) {
        const uint32_t p = root ^ b;
        charsmap_first_bytes[b] = p < n_units && unit_label(charsmap_units[p]) == b ? 1 : 0;
    }
    return VELORA_OK;
}

// Walks the double-array trie: XOR with the byte gives the child's position, and the label stored
// there must equal the byte. On false the replacement is left as it was.
bool TextProcessor::charsmap_lookup(const char *bytes, size_t len, std::string &replacement) const {
    if (charsmap_units.empty()) {
        return false;
    }
    const size_t n_units = charsmap_units.size();
    uint32_t p = unit_offset(charsmap_units[0]);
    for (size_t i = 0; i < len && bytes[i] != 0; ++i) {
        const uint32_t c = static_cast<unsigned char>(bytes[i]);
        p ^= c;
        if (p >= n_units || unit_label(charsmap_units[p]) != c) {
            return false;
        }
        const uint32_t unit = charsmap_units[p];
        p ^= unit_offset(unit);
        // Bit 8 says that a key ends at this unit, and its value then lies at the position the
        // unit's offset leads to. Returning at once is what makes the shortest key win.
        if ((unit >> 8) & 1) {
            const size_t block_len = charsmap.size() - charsmap_strings_offset;
            if (p >= n_units) {
                return false;
            }
            const size_t value = charsmap_units[p] & 0x7FFFFFFFu;
            // A value equal to the block length passes and yields an empty replacement, because
            // strnlen then gets a limit of 0.
            if (value > block_len) {
                return false;
            }
            const char *block = reinterpret_cast<const char *>(charsmap.data()) + charsmap_strings_offset;
            // The string runs to its zero byte or, without one, to the end of the block.
            replacement.assign(block + value, strnlen(block + value, block_len - value));
            return true;
        }
    }
    return false;
}

bool TextProcessor::is_special(int32_t id) const {
    // The range tests come first so that a negative or too large id never indexes token_types.
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && (token_types[id] == 2 || token_types[id] == 3);
}

} // namespace cohere_v2
} // namespace velora
