// Typed readers of GGUF metadata with one wording of errors for every family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

struct gguf_context;

namespace velora {

// Lookup readers: 0 absent, 1 found with the right type (stored), 2 other type or missing data.
int read_string_kv(const gguf_context *ctx, const char *key, std::string &out);
int read_bool_kv(const gguf_context *ctx, const char *key, bool &out);
int read_uint32_kv(const gguf_context *ctx, const char *key, uint32_t &out);
int read_float32_kv(const gguf_context *ctx, const char *key, float &out);
// Signed or unsigned 32-bit; the unsigned value is reinterpreted.
int read_token_id_kv(const gguf_context *ctx, const char *key, int &out);
int read_string_array_kv(const gguf_context *ctx, const char *key, std::vector<std::string> &out);
int read_int32_array_kv(const gguf_context *ctx, const char *key, std::vector<int> &out);
int read_float32_array_kv(const gguf_context *ctx, const char *key, std::vector<float> &out);

// Required readers: VELORA_OK, or VELORA_ERR_GGUF_LOAD after "%s: required KV \"%s\" missing or wrong type".
// An unsigned value above INT32_MAX is refused the same way, so no negative size reaches a family.
velora_status read_required_u32_kv(const gguf_context *ctx, const char *key, const char *caller, int &out);
velora_status read_required_f32_kv(const gguf_context *ctx, const char *key, const char *caller, float &out);
velora_status read_required_string_kv(const gguf_context *ctx, const char *key, const char *caller, std::string &out);

// Optional readers: absent stores the default; wrong type gives VELORA_ERR_GGUF_LOAD after
// "%s: optional KV \"%s\" has wrong type".
velora_status read_optional_bool_kv(const gguf_context *ctx, const char *key, const char *caller, bool dflt, bool &out);
velora_status read_optional_int32_kv(const gguf_context *ctx, const char *key, const char *caller, int32_t dflt,
                                     int32_t &out);
velora_status read_optional_string_kv(const gguf_context *ctx, const char *key, const char *caller, const char *dflt,
                                      std::string &out);
// An optional u32 count: absent leaves `out` as it is; another type gives VELORA_ERR_GGUF_LOAD after
// "<caller>: \"<key>\" has wrong type". The value is stored as an int32_t.
velora_status read_optional_count_kv(const gguf_context *ctx, const char *key, const char *caller, int32_t &out);

// A load refused for what the file holds: logs "<caller>: <text>" at error level (the text formatted
// printf-style) and returns VELORA_ERR_GGUF_LOAD.
velora_status refuse_load(const char *caller, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A token id read from metadata must index the vocabulary it belongs to: VELORA_OK when
// 0 <= id < vocab_size, else VELORA_ERR_GGUF_LOAD after "<caller>: <key> (<id>) is outside the
// vocabulary (vocab_size <n>)".
velora_status check_token_id(const char *caller, const char *key, int32_t id, int32_t vocab_size);
// The same for a token the model may lack: a negative id stands for "none" and passes.
velora_status check_optional_token_id(const char *caller, const char *key, int32_t id, int32_t vocab_size);

// A decoder's vocabulary against its tokenizer's: VELORA_OK when both hold the same count and the
// tokenizer has an end id (eos_id >= 0), else VELORA_ERR_GGUF_LOAD after "<caller>: tokenizer vocab
// (<n>) != decoder vocab_size (<m>)" or "<caller>: GGUF tokenizer has no eos_token_id".
velora_status check_decoder_vocabulary(const char *caller, int32_t tokenizer_vocab, int32_t decoder_vocab,
                                       int32_t eos_id);

// "stt.capability.translate", ".lang_detect", ".streaming" over the family's flags; 1 for a NULL
// context, 4 (no log line) at the first key of another type.
velora_status read_capability_kv(const gguf_context *ctx, velora_capabilities &caps);

// "general.languages", "stt.translation.target_languages", "stt.translation.pairs" into the model;
// 1 for a NULL context, 4 (no log line) at the first key that is not an array of strings.
velora_status read_languages_kv(const gguf_context *ctx, velora_model &model);

} // namespace velora
