// The cohere_v2 text processor: a byte-fallback BPE tokenizer in the SentencePiece style, with the
// model file's precompiled character map applied per extended grapheme cluster, special pieces split
// out before normalisation, and the mapping of transcript words onto CTC labels. Read-only after
// `load`, so one processor serves any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arch/cohere_v2/text/ctc_word.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace cohere_v2 {

// UTF-8 of the word-start mark U+2581.
extern const char kWordStartUtf8[4];

class TextProcessor {
  public:
    struct AddedNode {
        std::vector<std::pair<uint8_t, int32_t>> children; // (byte, child node), searched in order
        int32_t token_id = -1;
    };
    struct MergeRule {
        uint64_t key = ~uint64_t{0}; // left id << 32 | right id; all bits set: empty slot
        int32_t rank = 0;
        int32_t merged_id = 0;
    };

    // Reads the tokenizer arrays of the model file; 0, or 4 with one logged line. Replaces all state.
    velora_status load(const gguf_context *ctx);

    // The character map per grapheme cluster, then "▁" in front and in place of every space.
    std::string normalize(const std::string &text) const;
    // Appends the token ids of normalised text.
    void bpe(const std::string &normalized, std::vector<int32_t> &out) const;
    // Special pieces split out, each other segment normalised and merged by itself.
    std::vector<int32_t> encode(const std::string &text) const;
    // Pieces joined, "▁" as spaces, byte pieces assembled into UTF-8, one leading space dropped;
    // ids outside the token table are skipped.
    std::string tokens_to_string(const int32_t *ids, size_t n) const;
    // As tokens_to_string without the special pieces, stripped of surrounding white space.
    std::string decode(const int32_t *ids, size_t n) const;
    // Splits a transcript into words along the word-start pieces (every piece for "ja" and "zh")
    // and gives each the CTC labels of its normalised text; `outside_ctc` becomes true when a
    // piece of a normalised word lies outside the CTC vocabulary.
    void map_to_ctc_labels(const std::string &text, const std::string &language, std::vector<CtcWord> &words,
                           bool &outside_ctc) const;

    size_t n_tokens() const { return tokens.size(); }

    std::vector<std::string> tokens;
    std::vector<int32_t> token_types;
    std::vector<int32_t> token_to_label; // >= 0 a label; -1 no label; -2 outside the CTC vocabulary
    std::unordered_map<std::string, int32_t> vocab;
    std::unordered_map<uint32_t, int32_t> codepoint_ids;
    std::array<int32_t, 128> ascii_ids{};
    std::vector<MergeRule> merge_table;
    uint32_t merge_shift = 64;
    std::array<int32_t, 256> byte_ids{};
    std::vector<AddedNode> added_trie;
    std::vector<uint8_t> charsmap;
    std::vector<uint32_t> charsmap_units;
    std::array<uint8_t, 256> charsmap_first_bytes{};
    uint64_t charsmap_strings_offset = 0;
    int32_t unknown_id = 0;

    // Internal pieces, public for their tests.
    bool is_special(int32_t id) const;
    const MergeRule *find_merge(int32_t left, int32_t right) const;
    // Replacement of the shortest prefix of `bytes` that the character map holds; false for none.
    bool charsmap_lookup(const char *bytes, size_t len, std::string &replacement) const;

  private:
    velora_status load_tables(const gguf_context *ctx);
    velora_status build_vocab();
    velora_status build_merges(const std::vector<std::string> &merges);
    velora_status build_charsmap();
    void encode_segment(const char *bytes, size_t len, std::vector<int32_t> &out) const;
};

// The text without leading and trailing white space (the 25 White_Space code points and the
// information separators U+001C to U+001F).
std::string py_strip(const std::string &text);
// True for a code point of that white-space set.
bool is_py_space(uint32_t cp);

} // namespace cohere_v2
} // namespace velora
