/*
 * Looks up GGUF keys, checks their stored type and copies the values out. The lookup readers
 * report absent, found or wrong type without logging; the required and optional readers turn that
 * result into a status and an error line. The token and vocabulary checks then test values already
 * read, and the last two functions apply the lookups to a model's capabilities and language lists.
 */
#include "metadata.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "gguf.h"
#include "log.h"
#include "model.h"

namespace velora {
namespace {

// These numbers leave this file as plain ints: Loader::open compares against 1 and 2 directly, so
// the values must not change.
constexpr int k_absent = 0;
constexpr int k_found = 1;
constexpr int k_wrong = 2;

// Key id of a key of the given type, or a lookup result.
int find_typed(const gguf_context *ctx, const char *key, gguf_type type, int64_t &id) {
    // A NULL context or key counts as absent, so a required reader reports it as missing and an
    // optional one falls back to its default.
    if (ctx == nullptr || key == nullptr) return k_absent;
    id = gguf_find_key(ctx, key);
    if (id < 0) return k_absent;
    return gguf_get_kv_type(ctx, id) == type ? k_found : k_wrong;
}

// T must have exactly the size of one stored elem, since the bytes are copied as they are; the two
// callers pair INT32 with int and FLOAT32 with float.
template <class T>
int read_numeric_array(const gguf_context *ctx, const char *key, gguf_type elem, std::vector<T> &out) {
    int64_t id = -1;
    const int r = find_typed(ctx, key, GGUF_TYPE_ARRAY, id);
    if (r != k_found) return r;
    if (gguf_get_arr_type(ctx, id) != elem) return k_wrong;
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array is a valid find: no data pointer is requested, and `out` becomes empty.
    const void *data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
    if (n > 0 && data == nullptr) return k_wrong;
    // Filled apart from `out`, which therefore keeps its old contents on each failing return.
    std::vector<T> values(n);
    if (n > 0) std::memcpy(values.data(), data, n * sizeof(T));
    out = std::move(values);
    return k_found;
}

// Absent, wrongly typed and out-of-range values share this one message, so the log line alone does
// not tell them apart.
velora_status required_failed(const char *caller, const char *key) {
    log_msg(VELORA_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", caller, key);
    return VELORA_ERR_GGUF_LOAD;
}

velora_status optional_wrong(const char *caller, const char *key) {
    log_msg(VELORA_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", caller, key);
    return VELORA_ERR_GGUF_LOAD;
}

} // namespace

int read_string_kv(const gguf_context *ctx, const char *key, std::string &out) {
    int64_t id = -1;
    const int r = find_typed(ctx, key, GGUF_TYPE_STRING, id);
    if (r != k_found) return r;
    const char *v = gguf_get_val_str(ctx, id);
    // A string key without text counts as the wrong type, not as absent, so optional readers
    // refuse it instead of using the default.
    if (v == nullptr) return k_wrong;
    out = v;
    return k_found;
}

int read_bool_kv(const gguf_context *ctx, const char *key, bool &out) {
    int64_t id = -1;
    const int r = find_typed(ctx, key, GGUF_TYPE_BOOL, id);
    if (r == k_found) out = gguf_get_val_bool(ctx, id);
    return r;
}

int read_uint32_kv(const gguf_context *ctx, const char *key, uint32_t &out) {
    int64_t id = -1;
    const int r = find_typed(ctx, key, GGUF_TYPE_UINT32, id);
    if (r == k_found) out = gguf_get_val_u32(ctx, id);
    return r;
}

int read_float32_kv(const gguf_context *ctx, const char *key, float &out) {
    int64_t id = -1;
    const int r = find_typed(ctx, key, GGUF_TYPE_FLOAT32, id);
    if (r == k_found) out = gguf_get_val_f32(ctx, id);
    return r;
}

// Does its own lookup because find_typed accepts one type only, and token ids may be stored as
// either of two.
int read_token_id_kv(const gguf_context *ctx, const char *key, int &out) {
    if (ctx == nullptr || key == nullptr) return k_absent;
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return k_absent;
    switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_INT32:
        out = gguf_get_val_i32(ctx, id);
        return k_found;
    case GGUF_TYPE_UINT32:
        // A stored 4294967295 comes out as -1, which check_optional_token_id takes as "none" and
        // check_token_id refuses.
        out = static_cast<int>(gguf_get_val_u32(ctx, id));
        return k_found;
    default:
        return k_wrong;
    }
}

int read_string_array_kv(const gguf_context *ctx, const char *key, std::vector<std::string> &out) {
    int64_t id = -1;
    const int r = find_typed(ctx, key, GGUF_TYPE_ARRAY, id);
    if (r != k_found) return r;
    if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return k_wrong;
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char *s = gguf_get_arr_str(ctx, id, i);
        // One missing element rejects the whole array; the strings read so far are discarded and
        // `out` is untouched.
        if (s == nullptr) return k_wrong;
        values.emplace_back(s);
    }
    out = std::move(values);
    return k_found;
}

int read_int32_array_kv(const gguf_context *ctx, const char *key, std::vector<int> &out) {
    return read_numeric_array(ctx, key, GGUF_TYPE_INT32, out);
}

int read_float32_array_kv(const gguf_context *ctx, const char *key, std::vector<float> &out) {
    return read_numeric_array(ctx, key, GGUF_TYPE_FLOAT32, out);
}

velora_status read_required_u32_kv(const gguf_context *ctx, const char *key, const char *caller, int &out) {
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != k_found) return required_failed(caller, key);
    // 2147483647 passes and 2147483648 is refused, because the cast below would turn it negative.
    if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return required_failed(caller, key);
    out = static_cast<int>(v);
    return VELORA_OK;
}

velora_status read_required_f32_kv(const gguf_context *ctx, const char *key, const char *caller, float &out) {
    // Reads straight into `out`, which is written only when the key is found, so a failure leaves
    // the caller's value in place.
    if (read_float32_kv(ctx, key, out) != k_found) return required_failed(caller, key);
    return VELORA_OK;
}

velora_status read_required_string_kv(const gguf_context *ctx, const char *key, const char *caller, std::string &out) {
    if (read_string_kv(ctx, key, out) != k_found) return required_failed(caller, key);
    return VELORA_OK;
}

velora_status read_optional_bool_kv(const gguf_context *ctx, const char *key, const char *caller, bool dflt,
                                    bool &out) {
    // The default is applied only for an absent key. With a wrong type `out` keeps what it held,
    // so callers must look at the status before using it.
    switch (read_bool_kv(ctx, key, out)) {
    case k_absent:
        out = dflt;
        return VELORA_OK;
    case k_found:
        return VELORA_OK;
    default:
        return optional_wrong(caller, key);
    }
}

velora_status read_optional_count_kv(const gguf_context *ctx, const char *key, const char *caller, int32_t &out) {
    uint32_t v = 0;
    const int r = read_uint32_kv(ctx, key, v);
    // Refuses through refuse_load, so its log line is worded differently from that of the other
    // optional readers.
    if (r == 2) return refuse_load(caller, "\"%s\" has wrong type", key);
    if (r == 1) out = static_cast<int32_t>(v);
    return VELORA_OK;
}

velora_status read_optional_int32_kv(const gguf_context *ctx, const char *key, const char *caller, int32_t dflt,
                                     int32_t &out) {
    // There is no shared lookup reader for a signed 32-bit value, so this one goes to find_typed
    // itself. A key stored as UINT32 is a wrong type here, even when its value would fit.
    int64_t id = -1;
    switch (find_typed(ctx, key, GGUF_TYPE_INT32, id)) {
    case k_absent:
        out = dflt;
        return VELORA_OK;
    case k_found:
        out = gguf_get_val_i32(ctx, id);
        return VELORA_OK;
    default:
        return optional_wrong(caller, key);
    }
}

velora_status read_optional_string_kv(const gguf_context *ctx, const char *key, const char *caller, const char *dflt,
                                      std::string &out) {
    switch (read_string_kv(ctx, key, out)) {
    case k_absent:
        // `dflt` is assigned to a std::string, so it must not be NULL when the key can be absent.
        out = dflt;
        return VELORA_OK;
    case k_found:
        return VELORA_OK;
    default:
        return optional_wrong(caller, key);
    }
}

// The message is formatted here first and then handed to log_msg as an argument, so percent signs
// in the finished text are not interpreted again. Both steps use 1024-byte buffers, and the second
// also has to hold the caller prefix, so a very long message loses its end.
velora_status refuse_load(const char *caller, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_msg(VELORA_LOG_ERROR, "%s: %s", caller, text);
    return VELORA_ERR_GGUF_LOAD;
}

velora_status check_token_id(const char *caller, const char *key, int32_t id, int32_t vocab_size) {
    // With a vocabulary of 100, ids 0 to 99 pass while 100 and -1 are refused. A vocab_size of 0
    // refuses every id.
    if (id >= 0 && id < vocab_size) return VELORA_OK;
    return refuse_load(caller, "%s (%d) is outside the vocabulary (vocab_size %d)", key, id, vocab_size);
}

velora_status check_optional_token_id(const char *caller, const char *key, int32_t id, int32_t vocab_size) {
    // Only the negative side is relaxed: with a vocabulary of 100, -1 passes but 100 is still
    // refused.
    return id < 0 ? VELORA_OK : check_token_id(caller, key, id, vocab_size);
}

velora_status check_decoder_vocabulary(const char *caller, int32_t tokenizer_vocab, int32_t decoder_vocab,
                                       int32_t eos_id) {
    // The counts are compared first, so when both conditions fail the log names the mismatch and
    // not the missing end id.
    if (tokenizer_vocab != decoder_vocab)
        return refuse_load(caller, "tokenizer vocab (%d) != decoder vocab_size (%d)", tokenizer_vocab, decoder_vocab);
    if (eos_id < 0) return refuse_load(caller, "GGUF tokenizer has no eos_token_id");
    return VELORA_OK;
}

velora_status read_capability_kv(const gguf_context *ctx, velora_capabilities &caps) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    struct Flag {
        const char *key;
        // Points into the caller's capabilities, so each found key overwrites its flag directly
        // and an absent key keeps the family's preset. When a later key has the wrong type, flags
        // already read stay changed.
        bool *flag;
    } const flags[] = {{"stt.capability.translate", &caps.translate},
                       {"stt.capability.lang_detect", &caps.lang_detect},
                       {"stt.capability.streaming", &caps.streaming}};
    for (const Flag &f : flags)
        if (read_bool_kv(ctx, f.key, *f.flag) == k_wrong) return VELORA_ERR_GGUF_LOAD;
    return VELORA_OK;
}

velora_status read_languages_kv(const gguf_context *ctx, velora_model &model) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    std::vector<std::string> list;
    int r = read_string_array_kv(ctx, "general.languages", list);
    if (r == k_wrong) return VELORA_ERR_GGUF_LOAD;
    // Moving from `list` is fine although it is reused: the next read assigns it anew when it
    // finds its key, and otherwise the list is not used. An absent key leaves the model's current
    // list alone, and lists set before a later failure remain set.
    if (r == k_found) model.set_languages(std::move(list));
    r = read_string_array_kv(ctx, "stt.translation.target_languages", list);
    if (r == k_wrong) return VELORA_ERR_GGUF_LOAD;
    if (r == k_found) model.set_translate_target_languages(std::move(list));
    r = read_string_array_kv(ctx, "stt.translation.pairs", list);
    if (r == k_wrong) return VELORA_ERR_GGUF_LOAD;
    if (r == k_found) model.set_translation_pairs(std::move(list));
    return VELORA_OK;
}

} // namespace velora
