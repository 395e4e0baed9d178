// A tiny cohere_v2 tokenizer written into a GGUF context in memory, with a character map built
// from (key, replacement) pairs.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/text/text_processor.h"
#include "gguf.h"

namespace cohere_v2_text_fixture {

struct GgufDeleter {
    void operator()(gguf_context *c) const { gguf_free(c); }
};
using Gguf = std::unique_ptr<gguf_context, GgufDeleter>;

// Double-array trie in SentencePiece's layout: every node's children sit in a block of 256 units
// of their own, so that no two nodes collide.
inline std::vector<uint8_t> build_charsmap(const std::vector<std::pair<std::string, std::string>> &rules) {
    struct Node {
        std::map<uint8_t, int> children;
        int value = -1;
    };
    std::vector<Node> nodes(1);
    std::string strings;
    for (const auto &r : rules) {
        int n = 0;
        for (unsigned char c : r.first) {
            auto it = nodes[n].children.find(c);
            if (it == nodes[n].children.end()) {
                nodes.emplace_back();
                it = nodes[n].children.emplace(c, static_cast<int>(nodes.size()) - 1).first;
            }
            n = it->second;
        }
        nodes[n].value = static_cast<int>(strings.size());
        strings += r.second;
        strings.push_back('\0');
    }
    std::vector<uint32_t> units(256 * (nodes.size() * 2 + 2), 0);
    uint32_t next_block = 1;
    // Lays out the children of node n, whose base (the index after its own offset) is `base`.
    struct Frame {
        int node;
        uint32_t base;
    };
    std::vector<Frame> todo{{0, 256 * next_block++}};
    units[0] = todo[0].base << 10;
    while (!todo.empty()) {
        const Frame f = todo.back();
        todo.pop_back();
        for (const auto &[c, child] : nodes[f.node].children) {
            const uint32_t i = f.base ^ c;
            const uint32_t child_base = 256 * next_block++;
            const bool leaf = nodes[child].value >= 0;
            units[i] = ((i ^ child_base) << 10) | (leaf ? 1u << 8 : 0u) | c;
            if (leaf) {
                units[child_base] = 0x80000000u | static_cast<uint32_t>(nodes[child].value);
            } else {
                todo.push_back({child, child_base});
            }
        }
    }
    units.resize(256 * next_block);
    std::vector<uint8_t> out(4 + units.size() * 4 + strings.size());
    const uint32_t size = static_cast<uint32_t>(units.size() * 4);
    std::memcpy(out.data(), &size, 4);
    std::memcpy(out.data() + 4, units.data(), units.size() * 4);
    std::memcpy(out.data() + 4 + units.size() * 4, strings.data(), strings.size());
    return out;
}

// A charsmap that maps nothing: one root unit and an empty string block.
inline std::vector<uint8_t> empty_charsmap() { return {4, 0, 0, 0, 0, 0, 0, 0}; }

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    std::vector<int32_t> labels;
    std::vector<std::string> merges;
    std::vector<uint8_t> charsmap = empty_charsmap();
    uint32_t unknown_id = 0;

    int32_t add(const std::string &piece, int32_t type = 1, int32_t label = -1) {
        tokens.push_back(piece);
        types.push_back(type);
        labels.push_back(label);
        return static_cast<int32_t>(tokens.size()) - 1;
    }
    int32_t id(const std::string &piece) const {
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i] == piece) {
                return static_cast<int32_t>(i);
            }
        }
        return -1;
    }

    Gguf write() const {
        Gguf ctx(gguf_init_empty());
        std::vector<const char *> strs;
        for (const auto &t : tokens) {
            strs.push_back(t.c_str());
        }
        gguf_set_arr_str(ctx.get(), "tokenizer.ggml.tokens", strs.data(), strs.size());
        gguf_set_arr_data(ctx.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
        gguf_set_arr_data(ctx.get(), "stt.cohere_v2.ctc.token_to_label", GGUF_TYPE_INT32, labels.data(), labels.size());
        gguf_set_val_u32(ctx.get(), "tokenizer.ggml.unknown_token_id", unknown_id);
        gguf_set_arr_data(ctx.get(), "tokenizer.ggml.precompiled_charsmap", GGUF_TYPE_UINT8, charsmap.data(),
                          charsmap.size());
        std::vector<const char *> ms;
        for (const auto &m : merges) {
            ms.push_back(m.c_str());
        }
        gguf_set_arr_str(ctx.get(), "tokenizer.ggml.merges", ms.data(), ms.size());
        return ctx;
    }

    velora::cohere_v2::TextProcessor load() const {
        velora::cohere_v2::TextProcessor tp;
        const Gguf ctx = write();
        if (tp.load(ctx.get()) != VELORA_OK) {
            throw std::runtime_error("fixture tokenizer refused");
        }
        return tp;
    }
};

// <unk>, <|x|>, the word mark, letters a-e, x, H e l o w r d pieces, merges up to "▁ab" and
// "▁Hello"/"▁world", byte pieces for E2 82 AC, and a few CTC labels.
inline Vocab base_vocab() {
    Vocab v;
    v.add("<unk>", 2);
    v.add("<|x|>", 3);
    const std::string m = "\xE2\x96\x81";
    for (const char *p : {"a", "b", "c", "d", "x", "H", "e", "l", "o", "w", "r", "1", "2"}) {
        v.add(p, 1, p[0] >= 'a' && p[0] <= 'z' ? p[0] - 'a' : -1);
    }
    v.add(m);
    for (const std::string &p :
         std::vector<std::string>{m + "a", "ab", m + "ab", m + "c", "cd", m + "cd", m + "x", "He", "ll", "Hell",
                                  "Hello", m + "Hello", "wo", "wor", "worl", "world", m + "world"}) {
        v.add(p);
    }
    v.merges = {"a b",   m + " ab", m + " a",     "c d", m + " cd", m + " c", m + " x", "H e",       "l l",
                "He ll", "Hell o",  m + " Hello", "w o", "wo r",    "wor l",  "worl d", m + " world"};
    for (const char *b : {"<0xE2>", "<0x82>", "<0xAC>"}) {
        v.add(b);
    }
    return v;
}

} // namespace cohere_v2_text_fixture
