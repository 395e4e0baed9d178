// Reading caller records over private defaults and filling result records, by the struct_size rule.
#pragma once

#include <algorithm>
#include <cstring>

#include "velora.h"

namespace velora {

// Smallest struct_size accepted for each record.
constexpr size_t k_min_model_load_params = 24;
constexpr size_t k_min_session_params = 16;
constexpr size_t k_min_run_params = 68;
constexpr size_t k_min_stream_params = 16;
constexpr size_t k_min_diarize_session_params = 12;
constexpr size_t k_min_diarize_params = 16;
constexpr size_t k_min_capabilities = 31;
constexpr size_t k_min_session_limits = 32;
constexpr size_t k_min_timings = 24;
constexpr size_t k_min_segment = 48;
constexpr size_t k_min_word = 48;
constexpr size_t k_min_token = 48;
constexpr size_t k_min_speaker_segment = 32;
constexpr size_t k_min_stream_update = 40;
constexpr size_t k_min_stream_text = 64;
constexpr size_t k_min_ext = 16;

// A record that the library reads. `out` must already hold the current defaults; the first
// min(struct_size, sizeof(T)) bytes of the caller's record are copied over it (struct_size included,
// so the copy remembers how much the caller knew). NULL keeps the defaults.
template <class T> velora_status read_params(const T *caller, size_t min_size, T &out) {
    if (caller == nullptr) return VELORA_OK;
    if (caller->struct_size < min_size) return VELORA_ERR_STRUCT_SIZE;
    std::memcpy(static_cast<void *>(&out), caller, std::min(caller->struct_size, sizeof(T)));
    return VELORA_OK;
}

// A record that the library fills: checks it and clears every byte after struct_size that the
// caller's layout has room for.
template <class T> velora_status begin_fill(T *rec, size_t min_size) {
    if (rec == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (rec->struct_size < min_size) return VELORA_ERR_STRUCT_SIZE;
    const size_t n = std::min(rec->struct_size, sizeof(T));
    std::memset(reinterpret_cast<unsigned char *>(rec) + sizeof(size_t), 0, n - sizeof(size_t));
    return VELORA_OK;
}

// Copies `full` into a record checked by begin_fill, up to the caller's struct_size, leaving
// struct_size itself as the caller set it.
template <class T> void finish_fill(T *rec, const T &full) {
    const size_t n = std::min(rec->struct_size, sizeof(T));
    std::memcpy(reinterpret_cast<unsigned char *>(rec) + sizeof(size_t),
                reinterpret_cast<const unsigned char *>(&full) + sizeof(size_t), n - sizeof(size_t));
}

// Four-letter extension kinds.
constexpr uint32_t ext_kind(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24);
}

// The head of a chained extension record, or NULL.
inline const velora_ext_header *ext_head(const void *ext) { return static_cast<const velora_ext_header *>(ext); }

// Fills a record of a current-layout type with its defaults (the *_init of that record).
velora_model_load_params default_model_load_params();
velora_session_params default_session_params();
velora_run_params default_run_params();
velora_stream_params default_stream_params();
velora_diarize_session_params default_diarize_session_params();
velora_diarize_params default_diarize_params();

} // namespace velora

namespace velora {

// Clears an extension record and writes its size and kind; the family then sets its defaults.
template <class T> T *init_ext_record(T *e, uint32_t kind) {
    if (e == nullptr) return nullptr;
    std::memset(static_cast<void *>(e), 0, sizeof(T));
    e->struct_size = sizeof(T);
    e->kind = kind;
    return e;
}

} // namespace velora
