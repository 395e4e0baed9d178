/*
 * Reads typed metadata values and gives each failure a log line and VELORA_ERR_GGUF_LOAD. The
 * optional readers share one pattern: reader result 2 means a wrong type, 1 means a value was
 * found, and anything else counts as absent.
 */
#include "common/load/plain_kv.h"

#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace load_common {

// Returns the status as well as logging, so a reader can report and leave in one statement.
velora_status kv_wrong_type(const char *caller, const char *key) {
    log_msg(VELORA_LOG_ERROR, "%s: KV %s has wrong type", caller, key);
    return VELORA_ERR_GGUF_LOAD;
}

velora_status read_plain_optional_u32(const gguf_context *ctx, const char *key, const char *caller, int32_t dflt,
                                      int32_t &out) {
    uint32_t v = 0;
    const int r = read_uint32_kv(ctx, key, v);
    if (r == 2) return kv_wrong_type(caller, key);
    // An absent key overwrites out with dflt, whereas the wrong-type return above leaves out
    // unchanged.
    out = r == 1 ? static_cast<int32_t>(v) : dflt;
    return VELORA_OK;
}

velora_status read_plain_optional_f32(const gguf_context *ctx, const char *key, const char *caller, float dflt,
                                      float &out) {
    float v = dflt;
    const int r = read_float32_kv(ctx, key, v);
    if (r == 2) return kv_wrong_type(caller, key);
    out = r == 1 ? v : dflt;
    return VELORA_OK;
}

velora_status read_plain_optional_bool(const gguf_context *ctx, const char *key, const char *caller, bool dflt,
                                       bool &out) {
    bool v = dflt;
    const int r = read_bool_kv(ctx, key, v);
    if (r == 2) return kv_wrong_type(caller, key);
    out = r == 1 ? v : dflt;
    return VELORA_OK;
}

// Takes no default: an absent key leaves out as it was, so the caller must initialise it first.
velora_status read_plain_optional_count(const gguf_context *ctx, const char *key, const char *caller, int32_t &out) {
    uint32_t v = 0;
    const int r = read_uint32_kv(ctx, key, v);
    if (r == 2) return kv_wrong_type(caller, key);
    if (r == 1) out = static_cast<int32_t>(v);
    return VELORA_OK;
}

velora_status read_plain_required_int_array(const gguf_context *ctx, const char *key, const char *caller,
                                            std::vector<int32_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        log_msg(VELORA_LOG_ERROR, "%s: missing required KV %s", caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    // This test has to precede the element-type query, since the gguf array accessors assert that
    // the key holds an array.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
        log_msg(VELORA_LOG_ERROR, "%s: KV %s is not an array", caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    const gguf_type et = gguf_get_arr_type(ctx, id);
    // Both accepted types are 32 bits wide, which lets the data be read below through one int32_t
    // pointer.
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
        log_msg(VELORA_LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", caller, key,
                static_cast<int>(et));
        return VELORA_ERR_GGUF_LOAD;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array still counts as present: data stays null, the assign copies nothing, and out
    // ends up empty with VELORA_OK. Callers that need at least one element must check for that
    // themselves.
    const int32_t *data = n > 0 ? static_cast<const int32_t *>(gguf_get_arr_data(ctx, id)) : nullptr;
    out.assign(data, data + n);
    return VELORA_OK;
}

} // namespace load_common
} // namespace velora
