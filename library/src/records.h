// Reading caller records over private defaults and filling result records, by the struct_size rule.
#pragma once

#include <algorithm>
#include <cstddef>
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

// Where each field of a parameter record ends, in layout order.
template <class T> struct RecordFields;

#define VELORA_FIELD_END(T, field) (offsetof(T, field) + sizeof(T::field))

template <> struct RecordFields<velora_model_load_params> {
    using T = velora_model_load_params;
    static constexpr size_t ends[] = {VELORA_FIELD_END(T, struct_size), VELORA_FIELD_END(T, backend),
                                      VELORA_FIELD_END(T, device), VELORA_FIELD_END(T, no_mmap),
                                      VELORA_FIELD_END(T, metadata_only)};
};
template <> struct RecordFields<velora_session_params> {
    using T = velora_session_params;
    static constexpr size_t ends[] = {VELORA_FIELD_END(T, struct_size), VELORA_FIELD_END(T, n_threads),
                                      VELORA_FIELD_END(T, kv_type), VELORA_FIELD_END(T, n_ctx)};
};
template <> struct RecordFields<velora_run_params> {
    using T = velora_run_params;
    static constexpr size_t ends[] = {VELORA_FIELD_END(T, struct_size),
                                      VELORA_FIELD_END(T, task),
                                      VELORA_FIELD_END(T, timestamps),
                                      VELORA_FIELD_END(T, pnc),
                                      VELORA_FIELD_END(T, itn),
                                      VELORA_FIELD_END(T, diarize),
                                      VELORA_FIELD_END(T, language),
                                      VELORA_FIELD_END(T, target_language),
                                      VELORA_FIELD_END(T, keep_special_tokens),
                                      VELORA_FIELD_END(T, ext),
                                      VELORA_FIELD_END(T, speculative_draft_count),
                                      VELORA_FIELD_END(T, vocabulary),
                                      VELORA_FIELD_END(T, n_vocabulary),
                                      VELORA_FIELD_END(T, prompt),
                                      VELORA_FIELD_END(T, prefix),
                                      VELORA_FIELD_END(T, transcript_style)};
};
template <> struct RecordFields<velora_stream_params> {
    using T = velora_stream_params;
    static constexpr size_t ends[] = {VELORA_FIELD_END(T, struct_size), VELORA_FIELD_END(T, ext),
                                      VELORA_FIELD_END(T, text_policy), VELORA_FIELD_END(T, agreement_window)};
};
template <> struct RecordFields<velora_diarize_session_params> {
    using T = velora_diarize_session_params;
    static constexpr size_t ends[] = {VELORA_FIELD_END(T, struct_size), VELORA_FIELD_END(T, n_threads)};
};
template <> struct RecordFields<velora_diarize_params> {
    using T = velora_diarize_params;
    static constexpr size_t ends[] = {VELORA_FIELD_END(T, struct_size), VELORA_FIELD_END(T, ext)};
};

#undef VELORA_FIELD_END

// The bytes of a caller's record of `size` bytes that hold whole fields.
template <class T> size_t whole_fields(size_t size) {
    size_t whole = 0;
    for (size_t end : RecordFields<T>::ends) {
        if (end > size) break;
        whole = end;
    }
    return whole;
}

// A record that the library reads. `out` must already hold the current defaults; the fields that
// the caller's first min(struct_size, sizeof(T)) bytes cover whole are copied over it (a field cut
// by the size keeps its default); out.struct_size becomes the caller's, so the copy remembers how
// much the caller knew. NULL keeps the defaults.
template <class T> velora_status read_params(const T *caller, size_t min_size, T &out) {
    if (caller == nullptr) return VELORA_OK;
    if (caller->struct_size < min_size) return VELORA_ERR_STRUCT_SIZE;
    std::memcpy(static_cast<void *>(&out), caller, whole_fields<T>(std::min(caller->struct_size, sizeof(T))));
    out.struct_size = caller->struct_size;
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
