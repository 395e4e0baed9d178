/*
 * Fills a Tokenizer from model metadata or from a ready vocabulary, and turns ids back into text.
 * Both loaders replace the piece list, rebuild the piece-to-id index from it and clear the special
 * pieces, so special pieces have to be registered after loading. The kind set while loading
 * decides how decode rewrites a piece: copied as it is, mapped back from byte-level characters, or
 * with word markers turned into spaces. After a successful load, scores and token types are either
 * empty or as long as the piece list.
 */
#include "common/text/tokenizer.h"

#include <algorithm>
#include <utility>

#include "common/text/unicode.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace {

// Results of the metadata readers as load() tells them apart: absent is tolerated for optional
// keys, and a value other than these two counts as a malformed key.
constexpr int k_absent = 0;
constexpr int k_found = 1;
// Sparse tables: most lookups during encoding are misses, which then end in an empty bucket.
constexpr float k_max_load_factor = 0.25f;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte that a piece of the form "<0xHH>" spells, or -1.
int byte_piece(const std::string &piece) {
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
    const int hi = hex_digit(piece[3]);
    const int lo = hex_digit(piece[4]);
    return hi < 0 || lo < 0 ? -1 : (hi << 4) | lo;
}

// A byte piece becomes one raw byte: "<0x0A>" has the digits 0 and 10, so (0 << 4) | 10 appends a
// line feed. In other pieces the word marker U+2581 becomes a space.
void append_sentencepiece(const std::string &piece, std::string &out) {
    const int b = byte_piece(piece);
    if (b >= 0) {
        out.push_back(static_cast<char>(b));
        return;
    }
    for (size_t i = 0; i < piece.size(); ++i) {
        // The bound on i + 2 keeps the three-byte comparison inside the piece. The marker's other
        // two bytes are skipped here, its first by the loop.
        if (i + 2 < piece.size() && piece[i] == '\xE2' && piece[i + 1] == '\x96' && piece[i + 2] == '\x81') {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(piece[i]);
        }
    }
}

// Each character maps back to its byte; one without a byte is copied as it is. Characters of the
// byte map take one or two bytes, so longer ones are copied without decoding them.
void append_byte_level(const std::string &piece, std::string &out) {
    for (size_t i = 0; i < piece.size();) {
        // The lead byte may promise more bytes than the piece still has; the clamp keeps i from
        // running past the end.
        const size_t len = std::min(unicode::len_utf8(piece[i]), piece.size() - i);
        const auto lead = static_cast<unsigned char>(piece[i]);
        int b = -1;
        if (len == 1 && lead < 0x80) {
            b = unicode::byte_of_cpt(lead);
        } else if (len == 2 && (static_cast<unsigned char>(piece[i + 1]) & 0xC0) == 0x80) {
            // Joins 5 bits of the lead byte with 6 of the second. For C4 A0 this is (0x04 << 6) |
            // 0x20 = 0x120, which the byte map turns back into byte 0x20, a space.
            b = unicode::byte_of_cpt(((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(piece[i + 1]) & 0x3Fu));
        }
        if (b >= 0) {
            out.push_back(static_cast<char>(b));
        } else {
            out.append(piece, i, len);
        }
        i += len;
    }
}

} // namespace

int32_t Tokenizer::type_of(int32_t id) const {
    // Ids without a stored type count as ordinary, so a vocabulary without token types has neither
    // control nor unknown entries by type.
    if (id < 0 || static_cast<size_t>(id) >= token_types.size()) return 1;
    return token_types[static_cast<size_t>(id)];
}

// Must run again whenever the piece list is replaced. emplace keeps the first entry, so a piece
// that occurs twice is found under its lowest id.
void Tokenizer::index_pieces() {
    piece_ids.clear();
    piece_ids.max_load_factor(k_max_load_factor);
    piece_ids.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i)
        piece_ids.emplace(pieces[i], static_cast<int32_t>(i));
}

velora_status Tokenizer::load(const gguf_context *ctx) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (read_string_kv(ctx, "tokenizer.ggml.model", model) != k_found) return VELORA_ERR_GGUF_LOAD;
    if (model == "gpt2") {
        kind = TokenizerKind::byte_bpe;
    } else if (model == "char") {
        kind = TokenizerKind::raw_bytes;
    } else if (model == "unigram" || model == "bpe") {
        kind = TokenizerKind::sentencepiece;
    } else {
        return VELORA_ERR_NOT_IMPLEMENTED;
    }

    pre.clear();
    switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre)) {
    case k_absent:
        // The same choice encode_byte_bpe makes for an unknown name, but without its warning on
        // every call.
        pre = "qwen2";
        break;
    case k_found:
        break;
    default:
        return VELORA_ERR_GGUF_LOAD;
    }

    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", pieces) != k_found || pieces.empty())
        return VELORA_ERR_GGUF_LOAD;
    index_pieces();
    special_pieces.clear();

    switch (read_float32_array_kv(ctx, "tokenizer.ggml.scores", scores)) {
    case k_absent:
        scores.clear();
        break;
    case k_found:
        // Scores are indexed by id in parallel with the pieces, so a different length is refused.
        if (scores.size() != pieces.size()) return VELORA_ERR_GGUF_LOAD;
        break;
    default:
        return VELORA_ERR_GGUF_LOAD;
    }

    switch (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types)) {
    case k_absent:
        token_types.clear();
        break;
    case k_found:
        if (token_types.size() != pieces.size()) return VELORA_ERR_GGUF_LOAD;
        break;
    default:
        return VELORA_ERR_GGUF_LOAD;
    }

    merge_ranks.clear();
    std::vector<std::string> merges;
    const int merges_read = read_string_array_kv(ctx, "tokenizer.ggml.merges", merges);
    if (merges_read != k_absent && merges_read != k_found) return VELORA_ERR_GGUF_LOAD;
    merge_ranks.max_load_factor(k_max_load_factor);
    merge_ranks.reserve(merges.size());
    for (size_t j = 0; j < merges.size(); ++j) {
        const std::string &rule = merges[j];
        // The search starts at the second byte so that a left half may itself be a space: a rule
        // of two spaces and "a" splits into " " and "a".
        const size_t blank = rule.empty() ? std::string::npos : rule.find(' ', 1);
        if (blank == std::string::npos) {
            log_msg(VELORA_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, rule.c_str());
            return VELORA_ERR_GGUF_LOAD;
        }
        std::string key = rule.substr(0, blank);
        key.push_back(k_merge_separator);
        key.append(rule, blank + 1, std::string::npos);
        // The position in the list is the rank, so earlier rules win. Rule 5 "a b" is stored as
        // "a", separator, "b" with rank 5; a repeated rule keeps its first, lower rank.
        merge_ranks.emplace(std::move(key), static_cast<int32_t>(j));
    }

    const std::pair<const char *, int32_t *> ids[] = {{"tokenizer.ggml.unknown_token_id", &unknown_id},
                                                      {"tokenizer.ggml.bos_token_id", &bos_id},
                                                      {"tokenizer.ggml.eos_token_id", &eos_id},
                                                      {"tokenizer.ggml.blank_token_id", &blank_id}};
    // These keys are optional: an absent one leaves its member as it was, -1 in a new Tokenizer.
    for (const auto &k : ids) {
        int v = 0;
        const int r = read_token_id_kv(ctx, k.first, v);
        if (r == k_found) {
            *k.second = v;
        } else if (r != k_absent) {
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    return VELORA_OK;
}

velora_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> vocab,
                                                    const DecodeOnlySpecials &specials) {
    if (vocab.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    pieces = std::move(vocab);
    index_pieces();
    kind = TokenizerKind::raw_bytes;
    // With the model name empty, the BPE and SentencePiece encoders answer "not implemented". The
    // empty pre-tokenizer name is one that encode_raw_bytes accepts.
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    special_pieces.clear();
    unknown_id = specials.unknown_id;
    bos_id = specials.bos_id;
    eos_id = specials.eos_id;
    blank_id = specials.blank_id;
    return VELORA_OK;
}

void Tokenizer::add_special_piece(const std::string &piece, int32_t id) { special_pieces[piece] = id; }

int32_t Tokenizer::find(const std::string &piece) const {
    auto it = piece_ids.find(piece);
    if (it != piece_ids.end()) return it->second;
    it = special_pieces.find(piece);
    return it != special_pieces.end() ? it->second : -1;
}

const std::string &Tokenizer::token(int32_t id) const {
    // Static, so the reference returned for a bad id stays valid after the call. A reference into
    // the pieces lasts only until the vocabulary is replaced.
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return empty;
    return pieces[static_cast<size_t>(id)];
}

bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && type_of(id) == k_token_type_control;
}

bool Tokenizer::is_unknown(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && type_of(id) == k_token_type_unknown;
}

bool Tokenizer::is_strippable_special(int32_t id) const {
    // The test for id >= 0 matters when the vocabulary has no unknown id: both would be -1, and a
    // negative id would match.
    if (id >= 0 && (is_unknown(id) || is_control(id) || id == unknown_id)) return true;
    return token(id) == "<unk>";
}

bool Tokenizer::has_encoder() const {
    // Byte-level BPE needs its merge rules, as encode_byte_bpe refuses to run without them.
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == TokenizerKind::raw_bytes && !pieces.empty());
}

std::string Tokenizer::decode(const int32_t *ids, int64_t count) const {
    std::string out;
    if (ids == nullptr || count <= 0) return out;
    for (int64_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
        const std::string &piece = pieces[static_cast<size_t>(id)];
        switch (kind) {
        case TokenizerKind::raw_bytes:
            out += piece;
            break;
        case TokenizerKind::byte_bpe:
            // Bytes are appended without a UTF-8 check. A character whose bytes are spread over
            // several ids is complete only when those ids are decoded in one call or their texts
            // are joined.
            append_byte_level(piece, out);
            break;
        case TokenizerKind::sentencepiece:
            append_sentencepiece(piece, out);
            break;
        }
    }
    return out;
}

} // namespace velora
