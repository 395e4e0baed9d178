/*
 * velora: on-device speech inference.
 *
 * A flat C interface over model families that run as ggml compute graphs.
 *
 * Conventions
 * - Every function returns a velora_status (or a plain value for getters).
 * - Every record opens with struct_size. Initialise records with their *_init function; the
 *   library accepts shorter records from older callers down to a documented minimum.
 * - Handles are opaque. Every *_free function accepts NULL. Free every session of a model before
 *   the model.
 * - Strings are NUL-terminated UTF-8. Text returned by a session stays valid until the next run,
 *   stream call, reset or free of that session; text returned by a model lives as long as the model.
 * - Audio is mono 32-bit float PCM at 16000 Hz.
 */
#ifndef VELORA_H
#define VELORA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velora_version.h"

#if defined(_WIN32)
#define VELORA_API __declspec(dllexport)
#elif defined(__GNUC__)
#define VELORA_API __attribute__((visibility("default")))
#else
#define VELORA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Status codes. Never renumbered; velora_status_string gives the text of each. The list below is
 * the only place a status is written: VELORA_STATUS(name, value, text) produces the enum here and
 * the text table of velora_status_string.
 * ------------------------------------------------------------------------------------------- */
/* BEGIN STATUS LIST */
#define VELORA_STATUS_LIST(VELORA_STATUS)                                                                              \
    VELORA_STATUS(VELORA_OK, 0, "ok")                                                                                  \
    VELORA_STATUS(VELORA_ERR_INVALID_ARGUMENT, 1, "invalid argument")                                                  \
    VELORA_STATUS(VELORA_ERR_NOT_IMPLEMENTED, 2, "not implemented")                                                    \
    VELORA_STATUS(VELORA_ERR_FILE_NOT_FOUND, 3, "file not found")                                                      \
    VELORA_STATUS(VELORA_ERR_GGUF_LOAD, 4, "gguf load error")                                                          \
    VELORA_STATUS(VELORA_ERR_UNSUPPORTED_ARCH, 5, "unsupported architecture")                                          \
    VELORA_STATUS(VELORA_ERR_UNSUPPORTED_VARIANT, 6, "unsupported variant")                                            \
    VELORA_STATUS(VELORA_ERR_OUT_OF_MEMORY, 7, "out of memory")                                                        \
    VELORA_STATUS(VELORA_ERR_BACKEND, 8, "backend error")                                                              \
    VELORA_STATUS(VELORA_ERR_SAMPLE_RATE, 9, "sample rate mismatch")                                                   \
    VELORA_STATUS(VELORA_ERR_UNSUPPORTED_LANGUAGE, 10, "unsupported language")                                         \
    VELORA_STATUS(VELORA_ERR_UNSUPPORTED_TASK, 11, "unsupported task")                                                 \
    VELORA_STATUS(VELORA_ERR_UNSUPPORTED_TIMESTAMPS, 12, "unsupported timestamp granularity")                          \
    VELORA_STATUS(VELORA_ERR_ABORTED, 13, "aborted by callback")                                                       \
    VELORA_STATUS(VELORA_ERR_STRUCT_SIZE, 14, "caller-owned struct missing or has bad struct_size")                    \
    VELORA_STATUS(VELORA_ERR_PNC_UNSUPPORTED, 15,                                                                      \
                  "model does not support runtime PNC control (reserved; not currently returned)")                     \
    VELORA_STATUS(VELORA_ERR_ITN_UNSUPPORTED, 16,                                                                      \
                  "model does not support runtime ITN control (reserved; not currently returned)")                     \
    VELORA_STATUS(VELORA_ERR_AUDIO_TOO_LONG, 17, "input audio too long for model context")                             \
    VELORA_STATUS(VELORA_ERR_OUTPUT_TRUNCATED, 18,                                                                     \
                  "output truncated: decode hit the context/generation cap before end-of-stream")                      \
    VELORA_STATUS(VELORA_ERR_OUTPUT_REPETITION, 19,                                                                    \
                  "output repetition: decode stopped when the output began repeating itself")                          \
    VELORA_STATUS(VELORA_ERR_ROLE_UNSUPPORTED, 20, "model does not serve the requested role")                          \
    VELORA_STATUS(VELORA_ERR_AUDIO_TOO_SHORT, 21, "input audio too short")
/* END STATUS LIST */

#define VELORA_STATUS_ENUM_ENTRY(name, value, text) name = value,
typedef enum velora_status { VELORA_STATUS_LIST(VELORA_STATUS_ENUM_ENTRY) } velora_status;
#undef VELORA_STATUS_ENUM_ENTRY

/* Static text of a status; "unknown status" for values outside 0..21. */
VELORA_API const char *velora_status_string(int code);

/* Library version: VELORA_VERSION_STRING, set once by the build. */
VELORA_API const char *velora_version(void);

/* ---------------------------------------------------------------------------------------------
 * Log
 * ------------------------------------------------------------------------------------------- */
typedef enum velora_log_level {
    VELORA_LOG_NONE = 0,
    VELORA_LOG_INFO = 1,
    VELORA_LOG_WARNING = 2,
    VELORA_LOG_ERROR = 3,
    VELORA_LOG_DEBUG = 4,
    VELORA_LOG_CONT = 5
} velora_log_level;

typedef void (*velora_log_callback)(velora_log_level level, const char *text, void *user_data);

/* Installs the log callback for library and ggml messages (texts come without a trailing newline).
 * NULL turns all logging off until the next call with a callback. Without any call, messages go to
 * stderr, one line each. The callback may be called from several threads at once. */
VELORA_API void velora_log_set(velora_log_callback callback, void *user_data);

/* Marker stored in place of a NULL callback; does nothing. */
VELORA_API void velora_log_cb_disabled(velora_log_level level, const char *text, void *user_data);

/* ---------------------------------------------------------------------------------------------
 * Enumerations
 * ------------------------------------------------------------------------------------------- */
typedef enum velora_backend_request {
    VELORA_BACKEND_AUTO = 0,
    VELORA_BACKEND_CPU = 1,
    VELORA_BACKEND_METAL = 2,
    VELORA_BACKEND_VULKAN = 3,
    VELORA_BACKEND_CPU_ACCEL = 4,
    VELORA_BACKEND_CUDA = 5,
    VELORA_BACKEND_ROCM = 6
} velora_backend_request;

typedef enum velora_task {
    VELORA_TASK_TRANSCRIBE = 0,
    VELORA_TASK_TRANSLATE = 1,
    VELORA_TASK_INSTRUCT = 2
} velora_task;

typedef enum velora_timestamp_kind {
    VELORA_TIMESTAMPS_NONE = 0,
    VELORA_TIMESTAMPS_AUTO = 1,
    VELORA_TIMESTAMPS_SEGMENT = 2,
    VELORA_TIMESTAMPS_WORD = 3,
    VELORA_TIMESTAMPS_TOKEN = 4
} velora_timestamp_kind;

/* Values of the pnc, itn and diarize controls of velora_run_params. */
typedef enum velora_control {
    VELORA_CONTROL_DEFAULT = 0,
    VELORA_CONTROL_OFF = 1,
    VELORA_CONTROL_ON = 2
} velora_control;

typedef enum velora_transcript_style {
    VELORA_TRANSCRIPT_STYLE_DEFAULT = 0,
    VELORA_TRANSCRIPT_STYLE_VERBATIM = 1,
    VELORA_TRANSCRIPT_STYLE_CLEAN = 2
} velora_transcript_style;

typedef enum velora_role {
    VELORA_ROLE_ASR = 1,
    VELORA_ROLE_DIARIZE = 2,
    VELORA_ROLE_LANGID = 4,
    VELORA_ROLE_VAD = 8,
    VELORA_ROLE_TURN = 16
} velora_role;

/* Feature bits of a model (velora_model_supports). */
typedef enum velora_feature {
    VELORA_FEATURE_PNC = 1u << 4,
    VELORA_FEATURE_ITN = 1u << 5,
    VELORA_FEATURE_DIARIZATION = 1u << 6,
    VELORA_FEATURE_VOCABULARY = 1u << 7,
    VELORA_FEATURE_CONTEXT_PROMPT = 1u << 8,
    VELORA_FEATURE_INSTRUCT = 1u << 9,
    VELORA_FEATURE_TRANSCRIPT_PREFIX = 1u << 10,
    VELORA_FEATURE_TRANSCRIPT_STYLE = 1u << 11
} velora_feature;

typedef enum velora_stream_state {
    VELORA_STREAM_IDLE = 0,
    VELORA_STREAM_STREAMING = 1,
    VELORA_STREAM_FINALIZED = 2,
    VELORA_STREAM_FAILED = 3
} velora_stream_state;

typedef enum velora_stream_text_policy {
    VELORA_TEXT_POLICY_ARCH_DEFAULT = 0,
    VELORA_TEXT_POLICY_NONE = 1,
    VELORA_TEXT_POLICY_STABLE = 2
} velora_stream_text_policy;

/* Where an extension record is chained from. */
typedef enum velora_ext_slot {
    VELORA_EXT_SLOT_RUN = 0,
    VELORA_EXT_SLOT_STREAM = 1,
    VELORA_EXT_SLOT_DIARIZE = 2
} velora_ext_slot;

/* ---------------------------------------------------------------------------------------------
 * Handles
 * ------------------------------------------------------------------------------------------- */
typedef struct velora_model velora_model;
typedef struct velora_session velora_session;
typedef struct velora_diarize_session velora_diarize_session;
/* A ggml backend device (ggml_backend_dev_t); NULL lets the library choose. */
typedef void *velora_device;

/* Polled between compute steps; returning true ends the call with VELORA_ERR_ABORTED. */
typedef bool (*velora_abort_callback)(void *user_data);

/* ---------------------------------------------------------------------------------------------
 * Parameter records (read by the library). NULL means all defaults.
 * ------------------------------------------------------------------------------------------- */

/* struct_size 32, smallest accepted 24. */
typedef struct velora_model_load_params {
    size_t struct_size;
    int32_t backend;      /* velora_backend_request [AUTO] */
    velora_device device; /* [NULL] */
    bool no_mmap;         /* copy weights instead of mapping the file [false] */
    bool metadata_only;   /* header and metadata only; such a model refuses sessions [false] */
} velora_model_load_params;

/* struct_size 24, smallest accepted 16 (n_ctx read only from 20). */
typedef struct velora_session_params {
    size_t struct_size;
    int32_t n_threads; /* 0 = library default [0] */
    int32_t kv_type;   /* decoder cache type: 0 family default (f16), 1 f32, 2 f16 [0] */
    int32_t n_ctx;     /* decoder token context, 0 = model maximum [0] */
} velora_session_params;

/* struct_size 112, smallest accepted 68 (fields through speculative_draft_count). */
typedef struct velora_run_params {
    size_t struct_size;
    int32_t task;                    /* velora_task [TRANSCRIBE] */
    int32_t timestamps;              /* velora_timestamp_kind [AUTO] */
    int32_t pnc;                     /* velora_control [DEFAULT] */
    int32_t itn;                     /* velora_control [DEFAULT] */
    int32_t diarize;                 /* velora_control [DEFAULT] */
    const char *language;            /* source language, NULL = detect or model default */
    const char *target_language;     /* translation target, NULL = none */
    bool keep_special_tokens;        /* keep strippable tokens in results [false] */
    const void *ext;                 /* run extension chain */
    int32_t speculative_draft_count; /* voxtral realtime only [-1] */
    const char *const *vocabulary;   /* terms to favour [NULL] */
    int32_t n_vocabulary;            /* [0] */
    const char *prompt;              /* context prompt, or the instruction under TASK_INSTRUCT */
    const char *prefix;              /* transcript prefix that the decoder continues */
    int32_t transcript_style;        /* velora_transcript_style [DEFAULT] */
} velora_run_params;

/* struct_size 24, smallest accepted 16 (text_policy read from 20, agreement_window from 24). */
typedef struct velora_stream_params {
    size_t struct_size;
    const void *ext;          /* stream extension chain */
    int32_t text_policy;      /* velora_stream_text_policy [ARCH_DEFAULT] */
    int32_t agreement_window; /* hypotheses that must agree before commit; 0 = 3, at most 32 [0] */
} velora_stream_params;

/* struct_size 16, smallest accepted 12. */
typedef struct velora_diarize_session_params {
    size_t struct_size;
    int32_t n_threads; /* 0 = default [0] */
} velora_diarize_session_params;

/* struct_size 16, smallest accepted 16. */
typedef struct velora_diarize_params {
    size_t struct_size;
    const void *ext; /* diarize extension chain */
} velora_diarize_params;

/* ---------------------------------------------------------------------------------------------
 * Result records (filled by the library). struct_size is kept; fields after it are cleared and
 * filled up to min(struct_size, current size).
 * ------------------------------------------------------------------------------------------- */

/* struct_size 56, smallest accepted 31 (through streaming). */
typedef struct velora_capabilities {
    size_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char *const *languages; /* NULL when the model lists none; lives as long as the model */
    int32_t timestamp_kind;       /* finest granularity produced */
    bool lang_detect;
    bool translate;
    bool streaming;
    bool realtime;        /* set by one family; informational */
    int64_t max_audio_ms; /* 0 = no stated limit */
    int32_t n_translate_targets;
    const char *const *translate_targets;
} velora_capabilities;

/* struct_size 32. */
typedef struct velora_session_limits {
    size_t struct_size;
    int32_t n_ctx;
    int64_t max_audio_ms;
    int64_t kv_bytes;
} velora_session_limits;

/* struct_size 24. */
typedef struct velora_timings {
    size_t struct_size;
    float load_ms;
    float frontend_ms;
    float encode_ms;
    float decode_ms;
} velora_timings;

/* struct_size 56, smallest accepted 48 (without speaker). */
typedef struct velora_segment {
    size_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char *text;
    int32_t speaker; /* 0 = none, else 1-based */
} velora_segment;

/* struct_size 48. */
typedef struct velora_word {
    size_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    const char *text;
} velora_word;

/* struct_size 48. */
typedef struct velora_token {
    size_t struct_size;
    int32_t id;
    float p;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word; /* -1 = not part of a word */
    const char *text;
} velora_token;

/* struct_size 32. */
typedef struct velora_speaker_segment {
    size_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    int32_t speaker;  /* 1-based */
    float confidence; /* NaN when unknown */
} velora_speaker_segment;

/* struct_size 48, smallest accepted 40 (committed_changed written above 40, tail_changed above 41). */
typedef struct velora_stream_update {
    size_t struct_size;
    bool changed;
    bool final;
    int32_t revision;
    int64_t audio_ms;
    int64_t committed_ms;
    int64_t pending_ms;
    bool committed_changed;
    bool tail_changed;
} velora_stream_update;

/* struct_size 64. */
typedef struct velora_stream_text {
    size_t struct_size;
    const char *text;
    size_t text_len;
    const char *committed;
    size_t committed_len;
    const char *tail;
    size_t tail_len;
    size_t stable_len;
} velora_stream_text;

/* Initialisers: set struct_size to the current layout and every field to its default; NULL ignored. */
VELORA_API void velora_model_load_params_init(velora_model_load_params *p);
VELORA_API void velora_session_params_init(velora_session_params *p);
VELORA_API void velora_run_params_init(velora_run_params *p);
VELORA_API void velora_stream_params_init(velora_stream_params *p);
VELORA_API void velora_diarize_session_params_init(velora_diarize_session_params *p);
VELORA_API void velora_diarize_params_init(velora_diarize_params *p);
VELORA_API void velora_capabilities_init(velora_capabilities *p);
VELORA_API void velora_session_limits_init(velora_session_limits *p);
VELORA_API void velora_timings_init(velora_timings *p);
VELORA_API void velora_segment_init(velora_segment *p);
VELORA_API void velora_word_init(velora_word *p);
VELORA_API void velora_token_init(velora_token *p);
VELORA_API void velora_speaker_segment_init(velora_speaker_segment *p);
VELORA_API void velora_stream_update_init(velora_stream_update *p);
VELORA_API void velora_stream_text_init(velora_stream_text *p);

/* ---------------------------------------------------------------------------------------------
 * Extension records: family options chained from the ext field of run, stream or diarize params.
 * kind holds four ASCII letters, the first in the lowest byte ("WHRN" is 0x4E524857).
 * ------------------------------------------------------------------------------------------- */
typedef struct velora_ext_header {
    size_t struct_size; /* at least 16 */
    uint32_t kind;
    uint32_t reserved; /* 0 */
} velora_ext_header;

#define VELORA_EXT_KIND(a, b, c, d)                                                                                    \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |                         \
     ((uint32_t)(uint8_t)(d) << 24))

/* NULL ext: OK. struct_size below 16: STRUCT_SIZE. Another kind: INVALID_ARGUMENT. struct_size below
 * min_size: STRUCT_SIZE. */
VELORA_API velora_status velora_ext_check(const void *ext, uint32_t kind, size_t min_size);

/* "WHRN": whisper run options (run slot). struct_size 80. */
typedef struct velora_whisper_run_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    const char *initial_prompt;        /* previous-text prompt as text [NULL] */
    const int32_t *prompt_tokens;      /* previous-text prompt as token ids; wins over initial_prompt */
    size_t n_prompt_tokens;            /* [0] */
    int32_t prompt_condition;          /* 0 first window only, 1 every window [0] */
    bool condition_on_prev_tokens;     /* [false] */
    int32_t max_prompt_tokens;         /* [223]; below 1: max_target_positions / 2 - 1 */
    float temperature;                 /* [0.0] */
    float temperature_inc;             /* [0.2] */
    float compression_ratio_threshold; /* [2.4] */
    float logprob_threshold;           /* [-1.0] */
    float no_speech_threshold;         /* [0.6] */
    uint32_t seed;                     /* [0] = a random seed per run */
    float max_initial_timestamp;       /* seconds [1.0]; negative, infinite or NaN: no limit */
} velora_whisper_run_ext;

/* Per-window decoding trace of a whisper run. struct_size 48. */
typedef struct velora_whisper_chunk_trace {
    size_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t skipped;
    int32_t temperature_index;
} velora_whisper_chunk_trace;

/* "PKST": parakeet cache-aware streaming (stream slot). struct_size 24. */
typedef struct velora_parakeet_stream_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t att_context_right; /* [-1] model default */
} velora_parakeet_stream_ext;

/* "PKBS": parakeet buffered streaming (stream slot). struct_size 32. */
typedef struct velora_parakeet_buffered_stream_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t left_context_ms;  /* [-1] model default */
    int32_t chunk_ms;         /* [-1] model default */
    int32_t right_context_ms; /* [-1] model default */
} velora_parakeet_buffered_stream_ext;

/* "MSST": moonshine streaming (stream slot). struct_size 24. */
typedef struct velora_moonshine_streaming_stream_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t update_interval_ms; /* [-1] = 240 ms; 0 or more = that interval */
} velora_moonshine_streaming_stream_ext;

/* "VRST": voxtral realtime streaming (stream slot). struct_size 24. */
typedef struct velora_voxtral_realtime_stream_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t delay;              /* decoder delay in audio tokens [-1] model default */
    int32_t update_interval_ms; /* [-1] = 1000 ms; 0 = a pass on every feed */
} velora_voxtral_realtime_stream_ext;

typedef enum velora_sortformer_preset {
    VELORA_SORTFORMER_PRESET_MODEL = 0,
    VELORA_SORTFORMER_PRESET_VERY_HIGH_LATENCY = 1,
    VELORA_SORTFORMER_PRESET_HIGH_LATENCY = 2,
    VELORA_SORTFORMER_PRESET_LOW_LATENCY = 3
} velora_sortformer_preset;

/* "SFDR": sortformer diarization (diarize slot). struct_size 24. */
typedef struct velora_sortformer_diarize_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    uint32_t preset; /* velora_sortformer_preset [MODEL] */
} velora_sortformer_diarize_ext;

typedef enum velora_nemotron3_diar_preset {
    VELORA_NEMOTRON3_DIAR_PRESET_MODEL = 0,
    VELORA_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY = 1,
    VELORA_NEMOTRON3_DIAR_PRESET_LOW_LATENCY = 2,
    VELORA_NEMOTRON3_DIAR_PRESET_VERY_LOW_LATENCY = 3,
    VELORA_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY = 4
} velora_nemotron3_diar_preset;

/* "N3DD": nemotron3 diarization (diarize slot). struct_size 24. */
typedef struct velora_nemotron3_diar_diarize_ext {
    size_t struct_size;
    uint32_t kind;
    uint32_t reserved;
    int32_t preset; /* velora_nemotron3_diar_preset [MODEL] */
    uint32_t reserved2;
} velora_nemotron3_diar_diarize_ext;

/* Extension initialisers; NULL is ignored (and returned where a pointer is returned). */
VELORA_API velora_whisper_run_ext *velora_whisper_run_ext_init(velora_whisper_run_ext *e);
VELORA_API velora_whisper_chunk_trace *velora_whisper_chunk_trace_init(velora_whisper_chunk_trace *t);
VELORA_API velora_parakeet_stream_ext *velora_parakeet_stream_ext_init(velora_parakeet_stream_ext *e);
VELORA_API velora_parakeet_buffered_stream_ext *
velora_parakeet_buffered_stream_ext_init(velora_parakeet_buffered_stream_ext *e);
VELORA_API velora_moonshine_streaming_stream_ext *
velora_moonshine_streaming_stream_ext_init(velora_moonshine_streaming_stream_ext *e);
VELORA_API velora_voxtral_realtime_stream_ext *
velora_voxtral_realtime_stream_ext_init(velora_voxtral_realtime_stream_ext *e);
VELORA_API void velora_sortformer_diarize_ext_init(velora_sortformer_diarize_ext *e);
VELORA_API void velora_nemotron3_diar_diarize_ext_init(velora_nemotron3_diar_diarize_ext *e);

/* ---------------------------------------------------------------------------------------------
 * Models
 * ------------------------------------------------------------------------------------------- */

/* Opens a GGUF, legacy whisper or legacy Silero file. On failure *out is NULL. */
VELORA_API velora_status velora_model_load_file(const char *path, const velora_model_load_params *params,
                                                velora_model **out);
VELORA_API void velora_model_free(velora_model *model);
/* The model's "general.architecture"; "" for NULL. Static. */
VELORA_API const char *velora_model_arch_string(const velora_model *model);
/* Name of the primary compute backend; "" for NULL or metadata-only models. Lives with the model. */
VELORA_API const char *velora_model_backend(const velora_model *model);
VELORA_API bool velora_model_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind);
/* Whether the model's feature bits hold the given velora_feature bit. */
VELORA_API bool velora_model_supports(const velora_model *model, uint32_t feature);
VELORA_API velora_status velora_model_get_capabilities(const velora_model *model, velora_capabilities *out);

/* ---------------------------------------------------------------------------------------------
 * Recognition sessions
 * ------------------------------------------------------------------------------------------- */
VELORA_API velora_status velora_session_init(velora_model *model, const velora_session_params *params,
                                             velora_session **out);
VELORA_API void velora_session_free(velora_session *session);
VELORA_API void velora_set_abort_callback(velora_session *session, velora_abort_callback callback, void *user_data);
VELORA_API velora_status velora_session_get_limits(const velora_session *session, velora_session_limits *out);
VELORA_API velora_status velora_get_timings(const velora_session *session, velora_timings *out);

/* Transcribes one whole piece of audio; a clip too short for the model gives VELORA_ERR_AUDIO_TOO_SHORT. */
VELORA_API velora_status velora_run(velora_session *session, const float *pcm, int32_t n_samples,
                                    const velora_run_params *params);

/* Result of the last run or stream; empty values when none is held. */
VELORA_API const char *velora_full_text(const velora_session *session);
VELORA_API const char *velora_raw_text(const velora_session *session);
VELORA_API const char *velora_detected_language(const velora_session *session);
VELORA_API int32_t velora_returned_timestamp_kind(const velora_session *session);
VELORA_API int velora_n_segments(const velora_session *session);
VELORA_API int velora_n_words(const velora_session *session);
VELORA_API int velora_n_tokens(const velora_session *session);
VELORA_API int velora_n_speaker_segments(const velora_session *session);
VELORA_API velora_status velora_get_segment(const velora_session *session, int32_t index, velora_segment *out);
VELORA_API velora_status velora_get_word(const velora_session *session, int32_t index, velora_word *out);
VELORA_API velora_status velora_get_token(const velora_session *session, int32_t index, velora_token *out);
VELORA_API velora_status velora_get_speaker_segment(const velora_session *session, int32_t index,
                                                    velora_speaker_segment *out);

/* ---------------------------------------------------------------------------------------------
 * Streaming
 * ------------------------------------------------------------------------------------------- */
VELORA_API velora_status velora_stream_begin(velora_session *session, const velora_run_params *run_params,
                                             const velora_stream_params *stream_params);
VELORA_API velora_status velora_stream_feed(velora_session *session, const float *pcm, int32_t n_samples,
                                            velora_stream_update *update);
VELORA_API velora_status velora_stream_finalize(velora_session *session, velora_stream_update *update);
VELORA_API void velora_stream_reset(velora_session *session);
VELORA_API int32_t velora_stream_get_state(const velora_session *session);
VELORA_API velora_status velora_stream_get_text(const velora_session *session, velora_stream_text *out);

/* ---------------------------------------------------------------------------------------------
 * Diarization
 * ------------------------------------------------------------------------------------------- */
VELORA_API velora_status velora_diarize_session_init(velora_model *model, const velora_diarize_session_params *params,
                                                     velora_diarize_session **out);
VELORA_API void velora_diarize_session_free(velora_diarize_session *session);
VELORA_API void velora_diarize_set_abort_callback(velora_diarize_session *session, velora_abort_callback callback,
                                                  void *user_data);
/* Diarizes one whole piece of audio; a clip too short for the diarizer gives VELORA_ERR_AUDIO_TOO_SHORT. */
VELORA_API velora_status velora_diarize_run(velora_diarize_session *session, const float *pcm, int32_t n_samples,
                                            const velora_diarize_params *params);
VELORA_API int velora_diarize_n_segments(const velora_diarize_session *session);
VELORA_API velora_status velora_diarize_get_segment(const velora_diarize_session *session, int32_t index,
                                                    velora_speaker_segment *out);

#ifdef __cplusplus
}
#endif

#endif /* VELORA_H */
