// Public whisper records: the "WHRN" run extension and the per-window trace.
#include "records.h"

// Callers fill these records themselves, so a changed field that shifts the size stops the build
// here.
static_assert(sizeof(velora_whisper_run_ext) == 80, "record layout");
static_assert(sizeof(velora_whisper_chunk_trace) == 48, "record layout");

extern "C" {

velora_whisper_run_ext *velora_whisper_run_ext_init(velora_whisper_run_ext *e) {
    // On failure no default is written, and the caller gets the null back.
    if (velora::init_ext_record(e, velora::ext_kind("WHRN")) == nullptr) return nullptr;
    e->max_prompt_tokens = 223;
    e->temperature = 0.0f;
    e->temperature_inc = 0.2f;
    e->compression_ratio_threshold = 2.4f;
    e->logprob_threshold = -1.0f;
    e->no_speech_threshold = 0.6f;
    e->max_initial_timestamp = 1.0f;
    return e;
}

velora_whisper_chunk_trace *velora_whisper_chunk_trace_init(velora_whisper_chunk_trace *t) {
    if (t == nullptr) return nullptr;
    std::memset(static_cast<void *>(t), 0, sizeof *t);
    // Must follow the memset, which would otherwise wipe the size back to zero.
    t->struct_size = sizeof *t;
    return t;
}

} // extern "C"
