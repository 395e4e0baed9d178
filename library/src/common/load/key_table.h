// A family's required metadata keys as a table: each row names its key and the hyper-parameter
// member it fills (an i32 read as a required u32, an f32 or a string), read in table order under the
// family's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"
#include "velora.h"

struct gguf_context;

namespace velora {

template <class H> struct RequiredKey {
    const char *key;
    int32_t H::*i32 = nullptr;
    float H::*f32 = nullptr;
    std::string H::*str = nullptr;

    static RequiredKey u(const char *k, int32_t H::*m) { return RequiredKey{k, m, nullptr, nullptr}; }
    static RequiredKey f(const char *k, float H::*m) { return RequiredKey{k, nullptr, m, nullptr}; }
    static RequiredKey s(const char *k, std::string H::*m) { return RequiredKey{k, nullptr, nullptr, m}; }
};

// The row makers by the member's type, for a table written as {u("key", &H::member), ...} and read
// with read_required_keys(ctx, {...}, caller, hp).
namespace key_rows {
template <class H> RequiredKey<H> u(const char *k, int32_t H::*m) { return RequiredKey<H>::u(k, m); }
template <class H> RequiredKey<H> f(const char *k, float H::*m) { return RequiredKey<H>::f(k, m); }
template <class H> RequiredKey<H> s(const char *k, std::string H::*m) { return RequiredKey<H>::s(k, m); }
} // namespace key_rows

// Reads every row in order: VELORA_OK, or the status of the first missing or mistyped key after the
// reader's "<caller>: required KV ..." line.
template <class H>
velora_status read_required_keys(const gguf_context *ctx, const std::vector<RequiredKey<H>> &keys, const char *caller,
                                 H &hp) {
    for (const RequiredKey<H> &k : keys) {
        velora_status st = VELORA_OK;
        if (k.i32 != nullptr) st = read_required_u32_kv(ctx, k.key, caller, hp.*(k.i32));
        if (k.f32 != nullptr) st = read_required_f32_kv(ctx, k.key, caller, hp.*(k.f32));
        if (k.str != nullptr) st = read_required_string_kv(ctx, k.key, caller, hp.*(k.str));
        if (st != VELORA_OK) return st;
    }
    return VELORA_OK;
}

} // namespace velora
