// Metadata readers in the plain wording of the whisper and moonshine families: "<caller>: KV <key>
// has wrong type" for a key of another type, "<caller>: missing required KV <key>" for an absent one.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

struct gguf_context;

namespace velora {
namespace load_common {

// Logs "<caller>: KV <key> has wrong type" at error level; VELORA_ERR_GGUF_LOAD.
velora_status kv_wrong_type(const char *caller, const char *key);

// Optional keys with a default: absent takes `dflt`, another type logs kv_wrong_type.
velora_status read_plain_optional_u32(const gguf_context *ctx, const char *key, const char *caller, int32_t dflt,
                                      int32_t &out);
velora_status read_plain_optional_f32(const gguf_context *ctx, const char *key, const char *caller, float dflt,
                                      float &out);
velora_status read_plain_optional_bool(const gguf_context *ctx, const char *key, const char *caller, bool dflt,
                                       bool &out);
// An optional count whose absence leaves `out` as it is.
velora_status read_plain_optional_count(const gguf_context *ctx, const char *key, const char *caller, int32_t &out);

// A required array of UINT32 or INT32 values: "missing required KV", "KV <key> is not an array" or
// "KV <key> array element type is not u32/i32 (got <type>)" and VELORA_ERR_GGUF_LOAD, else the list
// replaced by every element.
velora_status read_plain_required_int_array(const gguf_context *ctx, const char *key, const char *caller,
                                            std::vector<int32_t> &out);

} // namespace load_common
} // namespace velora
