/*
 * Sets up the public records and pins their memory layout. An initialiser clears the record and
 * stamps its current size, which the readers and fillers in records.h later use to tell how much
 * of it the caller knows. The default_* functions go through the same public initialisers, so the
 * library's defaults and the caller's cannot drift apart.
 */
#include "records.h"

namespace {

// Clearing the whole object also zeroes its padding. A NULL record is ignored, since these
// functions have no way to report an error.
template <class T> void init_zeroed(T *p) {
    if (p == nullptr) return;
    std::memset(static_cast<void *>(p), 0, sizeof(T));
    p->struct_size = sizeof(T);
}

// Callers exchange these records as raw bytes, and the minimum sizes in records.h assume these
// offsets, so a layout change has to stop the build.
static_assert(sizeof(velora_model_load_params) == 32, "record layout");
static_assert(sizeof(velora_session_params) == 24, "record layout");
static_assert(sizeof(velora_run_params) == 112, "record layout");
// With struct_size 68 the record passes k_min_run_params, and whole_fields stops before
// vocabulary, which would end beyond byte 68; it and the later fields keep their defaults.
static_assert(offsetof(velora_run_params, vocabulary) == 72, "68-byte callers end before vocabulary");
static_assert(sizeof(velora_stream_params) == 24, "record layout");
static_assert(sizeof(velora_diarize_session_params) == 16, "record layout");
static_assert(sizeof(velora_diarize_params) == 16, "record layout");
static_assert(sizeof(velora_capabilities) == 56, "record layout");
// Byte 30 is the last one inside the 31-byte minimum, so even the smallest accepted caller
// receives this flag.
static_assert(offsetof(velora_capabilities, streaming) == 30, "31-byte callers end after streaming");
static_assert(sizeof(velora_session_limits) == 32, "record layout");
static_assert(sizeof(velora_timings) == 24, "record layout");
static_assert(sizeof(velora_segment) == 56, "record layout");
static_assert(offsetof(velora_segment, speaker) == 48, "48-byte callers end before speaker");
static_assert(sizeof(velora_word) == 48, "record layout");
static_assert(sizeof(velora_token) == 48, "record layout");
static_assert(sizeof(velora_speaker_segment) == 32, "record layout");
static_assert(sizeof(velora_stream_update) == 48, "record layout");
// Both change flags lie past the 40-byte minimum, so a caller with that older size is not sent
// them.
static_assert(offsetof(velora_stream_update, committed_changed) == 40, "record layout");
static_assert(offsetof(velora_stream_update, tail_changed) == 41, "record layout");
static_assert(sizeof(velora_stream_text) == 64, "record layout");
// Equals k_min_ext: once that size is confirmed, the whole header may be read.
static_assert(sizeof(velora_ext_header) == 16, "record layout");

} // namespace

namespace velora {

velora_model_load_params default_model_load_params() {
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    return p;
}
velora_session_params default_session_params() {
    velora_session_params p;
    velora_session_params_init(&p);
    return p;
}
velora_run_params default_run_params() {
    velora_run_params p;
    velora_run_params_init(&p);
    return p;
}
velora_stream_params default_stream_params() {
    velora_stream_params p;
    velora_stream_params_init(&p);
    return p;
}
velora_diarize_session_params default_diarize_session_params() {
    velora_diarize_session_params p;
    velora_diarize_session_params_init(&p);
    return p;
}
velora_diarize_params default_diarize_params() {
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    return p;
}

} // namespace velora

extern "C" {

void velora_model_load_params_init(velora_model_load_params *p) { init_zeroed(p); }
void velora_session_params_init(velora_session_params *p) { init_zeroed(p); }

// Two run defaults are not left to the clearing, so they are written after it.
void velora_run_params_init(velora_run_params *p) {
    init_zeroed(p);
    // init_zeroed returns quietly on NULL, so the test is needed again before the writes below.
    if (p == nullptr) return;
    p->timestamps = VELORA_TIMESTAMPS_AUTO;
    p->speculative_draft_count = -1;
}

void velora_stream_params_init(velora_stream_params *p) { init_zeroed(p); }
void velora_diarize_session_params_init(velora_diarize_session_params *p) { init_zeroed(p); }
void velora_diarize_params_init(velora_diarize_params *p) { init_zeroed(p); }
void velora_capabilities_init(velora_capabilities *p) { init_zeroed(p); }
void velora_session_limits_init(velora_session_limits *p) { init_zeroed(p); }
void velora_timings_init(velora_timings *p) { init_zeroed(p); }
void velora_segment_init(velora_segment *p) { init_zeroed(p); }
void velora_word_init(velora_word *p) { init_zeroed(p); }
void velora_token_init(velora_token *p) { init_zeroed(p); }

void velora_speaker_segment_init(velora_speaker_segment *p) { init_zeroed(p); }

void velora_stream_update_init(velora_stream_update *p) { init_zeroed(p); }
void velora_stream_text_init(velora_stream_text *p) { init_zeroed(p); }

// Checks a chained extension before a family reads it as its own type; having no extension is
// fine. The header size comes first so that `kind` may be read, and the kind comes before the
// family's minimum: a 16-byte record of the wrong kind is an invalid argument, not a size error.
velora_status velora_ext_check(const void *ext, uint32_t kind, size_t min_size) {
    if (ext == nullptr) return VELORA_OK;
    const auto *head = static_cast<const velora_ext_header *>(ext);
    if (head->struct_size < velora::k_min_ext) return VELORA_ERR_STRUCT_SIZE;
    if (head->kind != kind) return VELORA_ERR_INVALID_ARGUMENT;
    if (head->struct_size < min_size) return VELORA_ERR_STRUCT_SIZE;
    return VELORA_OK;
}

} // extern "C"
