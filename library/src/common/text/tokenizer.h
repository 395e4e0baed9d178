// Vocabularies read from the "tokenizer.ggml." keys of a model file: SentencePiece (unigram and
// BPE), byte-level BPE ("gpt2") and raw-byte vocabularies ("char", and the decode-only vocabulary
// that the legacy whisper loader installs). Decodes ids to text and encodes text to ids.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "velora.h"

struct gguf_context;

namespace velora {

enum class TokenizerKind : uint8_t {
    sentencepiece = 0, // model "unigram" or "bpe"
    byte_bpe = 1,      // model "gpt2"
    raw_bytes = 2,     // model "char"; every decode-only vocabulary
};

// Values of "tokenizer.ggml.token_type" with a meaning here; every other value is ordinary.
constexpr int32_t k_token_type_unknown = 2;
constexpr int32_t k_token_type_control = 3;

// Joins the halves of a merge rule in a merge key.
constexpr char k_merge_separator = '\x1F';

// Read-only after loading: the const operations may run on several threads at once.
class Tokenizer {
  public:
    struct DecodeOnlySpecials {
        int32_t unknown_id = -1;
        int32_t bos_id = -1;
        int32_t eos_id = -1;
        int32_t blank_id = -1;
    };

    // 1 NULL context, 2 unknown model name, 4 a missing or malformed key. Does not roll back.
    velora_status load(const gguf_context *ctx);
    // Installs a raw-byte vocabulary (kind raw_bytes, empty pre-tokenizer name); 1 when empty.
    velora_status load_decode_only_raw_bytes(std::vector<std::string> pieces, const DecodeOnlySpecials &specials);
    // Registers a piece that find() knows besides the vocabulary; a later call overwrites.
    void add_special_piece(const std::string &piece, int32_t id);

    // Vocabulary id of an exact piece, else its special-piece id, else -1.
    int32_t find(const std::string &piece) const;
    // The piece of an id; an empty string for an id out of range.
    const std::string &token(int32_t id) const;
    bool is_control(int32_t id) const;
    bool is_unknown(int32_t id) const;
    // Unknown or control type, the unknown id, or the piece "<unk>".
    bool is_strippable_special(int32_t id) const;
    // Whether encode() serves this vocabulary.
    bool has_encoder() const;
    size_t size() const { return pieces.size(); }

    // Text of the ids; ids out of range are skipped, every other id is decoded as it is.
    std::string decode(const int32_t *ids, int64_t count) const;
    std::string decode(const std::vector<int32_t> &ids) const {
        return decode(ids.data(), static_cast<int64_t>(ids.size()));
    }
    // Byte-level BPE and raw-byte encoding (2 for SentencePiece). Clears `out` first. Text that is
    // not valid UTF-8 throws std::invalid_argument from the pre-tokenizer.
    velora_status encode(const std::string &text, std::vector<int32_t> &out) const;
    // SentencePiece encoding with the ids in [first, end) (end -1: the whole vocabulary); the id is
    // the merge rank. Clears `out` first; never throws on malformed text.
    velora_status encode_sentencepiece_bpe(const std::string &text, std::vector<int32_t> &out, int32_t first,
                                           int32_t end, bool collapse_spaces) const;

    std::string model;
    std::string pre;
    TokenizerKind kind = TokenizerKind::sentencepiece;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int32_t> piece_ids;
    std::unordered_map<std::string, int32_t> special_pieces;
    std::unordered_map<std::string, int32_t> merge_ranks;
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

  private:
    int32_t type_of(int32_t id) const;
    void index_pieces();
    velora_status encode_raw_bytes(const std::string &text, std::vector<int32_t> &out) const;
    velora_status encode_byte_bpe(const std::string &text, std::vector<int32_t> &out) const;
};

} // namespace velora
