// A family's hyper-parameter keys as a table: each row names its key and the member of the family's
// record that takes it, read with the core's required-key readers in the table's order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace key_table {

// One key: its reader is chosen by which member is set (a u32, an f32 or a string).
template <class H> struct Key {
    const char *key;
    int32_t H::*i32 = nullptr;
    float H::*f32 = nullptr;
    std::string H::*str = nullptr;
};

template <class H> Key<H> u32(const char *k, int32_t H::*m) { return Key<H>{k, m, nullptr, nullptr}; }
template <class H> Key<H> f32(const char *k, float H::*m) { return Key<H>{k, nullptr, m, nullptr}; }
template <class H> Key<H> str(const char *k, std::string H::*m) { return Key<H>{k, nullptr, nullptr, m}; }

// Reads every key in order: the first failing reader's status (its line names `caller`), else 0.
template <class H>
velora_status read_keys(const gguf_context *ctx, const std::vector<Key<H>> &keys, const char *caller, H &hp) {
    for (const Key<H> &k : keys) {
        velora_status st = VELORA_OK;
        if (k.i32 != nullptr) st = read_required_u32_kv(ctx, k.key, caller, hp.*(k.i32));
        if (k.f32 != nullptr) st = read_required_f32_kv(ctx, k.key, caller, hp.*(k.f32));
        if (k.str != nullptr) st = read_required_string_kv(ctx, k.key, caller, hp.*(k.str));
        if (st != VELORA_OK) return st;
    }
    return VELORA_OK;
}

} // namespace key_table
} // namespace velora
