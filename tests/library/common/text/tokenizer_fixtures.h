// Small vocabularies for the tokenizer and prompting tests, written as GGUF files and loaded back.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/text/tokenizer.h"
#include "common/text/unicode.h"
#include "fixtures/gguf_fixture.h"
#include "gguf.h"
#include "support/temp_dir.h"

namespace velora_test {

// Writes the fixture and loads a tokenizer from it.
inline velora_status load_tokenizer(const GgufFixture &f, velora::Tokenizer &tok) {
    TempDir dir;
    const std::string path = dir.file("vocab.gguf");
    if (!f.write(path)) return VELORA_ERR_FILE_NOT_FOUND;
    gguf_init_params params = {true, nullptr};
    gguf_context *ctx = gguf_init_from_file(path.c_str(), params);
    if (ctx == nullptr) return VELORA_ERR_FILE_NOT_FOUND;
    const velora_status st = tok.load(ctx);
    gguf_free(ctx);
    return st;
}

inline std::string byte_chars(const std::string &bytes) {
    std::string out;
    for (char c : bytes)
        out += velora::unicode::byte_to_unicode(static_cast<uint8_t>(c));
    return out;
}

// A byte-level BPE vocabulary: the 256 byte characters in byte order, then the result of every
// merge rule (given as plain text halves), then `extra` pieces.
struct ByteBpeVocab {
    std::vector<std::pair<std::string, std::string>> merges;
    std::vector<std::string> extra;
    std::string pre = "gpt2";

    std::vector<std::string> pieces() const {
        std::vector<std::string> out;
        for (int b = 0; b < 256; ++b)
            out.push_back(velora::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
        for (const auto &m : merges) {
            const std::string p = byte_chars(m.first + m.second);
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
        for (const std::string &e : extra)
            out.push_back(e);
        return out;
    }
    std::vector<std::string> rules() const {
        std::vector<std::string> out;
        for (const auto &m : merges)
            out.push_back(byte_chars(m.first) + " " + byte_chars(m.second));
        return out;
    }
    void write_to(GgufFixture &f) const {
        f.set_str("tokenizer.ggml.model", "gpt2").set_str_array("tokenizer.ggml.tokens", pieces());
        if (!pre.empty()) f.set_str("tokenizer.ggml.pre", pre);
        if (!merges.empty()) f.set_str_array("tokenizer.ggml.merges", rules());
    }
    velora_status load(velora::Tokenizer &tok) const {
        GgufFixture f;
        write_to(f);
        return load_tokenizer(f, tok);
    }
};

} // namespace velora_test
