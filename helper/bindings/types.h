// Plain values that the binding layer hands to and from the library: run and stream options,
// extension choices, transcripts, speaker segments and stream state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velora.h"

namespace velora_types {

namespace family {

// Whisper run options ("WHRN"); unset values keep the library's defaults.
struct WhisperRun {
    std::optional<std::string> initial_prompt;
    std::optional<bool> condition_on_prev_tokens;
    std::optional<float> temperature;
    std::optional<float> temperature_inc;
    std::optional<float> compression_ratio_threshold;
    std::optional<float> logprob_threshold;
    std::optional<float> no_speech_threshold;
    std::optional<int32_t> max_prompt_tokens;
    std::optional<uint32_t> seed;
    std::optional<float> max_initial_timestamp;
};
using RunExtension = std::variant<WhisperRun>;

// Sortformer presets 0 to 3 (0 model default, 1 very high latency, 2 high latency, 3 low latency).
struct SortformerDiarize {
    uint32_t preset = 0;
};
// Nemotron3 presets 0 to 4 (0 model default, 1 very high, 2 low, 3 very low, 4 ultra low latency).
struct Nemotron3Diarize {
    uint32_t preset = 0;
};
using DiarizeExtension = std::variant<SortformerDiarize, Nemotron3Diarize>;

} // namespace family

namespace streaming {

// Unset values keep the initialiser's -1 (the model's default).
struct ParakeetCacheAware {
    std::optional<int32_t> att_context_right;
};
struct ParakeetBuffered {
    std::optional<int32_t> left_context_ms;
    std::optional<int32_t> chunk_ms;
    std::optional<int32_t> right_context_ms;
};
struct MoonshineStreaming {
    std::optional<int32_t> update_interval_ms;
};
struct VoxtralRealtime {
    std::optional<int32_t> delay;
    std::optional<int32_t> update_interval_ms;
};
using StreamExtension = std::variant<ParakeetCacheAware, ParakeetBuffered, MoonshineStreaming, VoxtralRealtime>;

struct StreamUpdate {
    bool changed = false;
    bool final = false;
    int32_t revision = 0;
    int64_t audio_ms = 0;
    int64_t committed_ms = 0;
    int64_t pending_ms = 0;
    bool committed_changed = false;
    bool tail_changed = false;
};

struct StreamText {
    std::string text;
    std::string committed;
    std::string tail;
};

} // namespace streaming

namespace session {

// Library numbers of velora.h, passed on unchanged.
struct RunOptions {
    int32_t task = VELORA_TASK_TRANSCRIBE;
    int32_t timestamps = VELORA_TIMESTAMPS_AUTO;
    int32_t pnc = VELORA_CONTROL_DEFAULT;
    int32_t itn = VELORA_CONTROL_DEFAULT;
    int32_t diarize = VELORA_CONTROL_DEFAULT;
    int32_t transcript_style = VELORA_TRANSCRIPT_STYLE_DEFAULT;
    bool keep_special_tokens = false;
    int32_t speculative_draft_count = -1;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    std::vector<std::string> vocabulary;
    std::optional<family::RunExtension> extension;
};

struct StreamOptions {
    std::optional<streaming::StreamExtension> extension;
    int32_t text_policy = VELORA_TEXT_POLICY_ARCH_DEFAULT;
    int32_t agreement_window = 0;
};

struct SessionLimits {
    int32_t n_ctx = 0;
    int64_t max_audio_ms = 0;
    int64_t kv_bytes = 0;
};

struct Capabilities {
    int32_t sample_rate = 0;
    std::vector<std::string> languages;
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    bool realtime = false;
    int64_t max_audio_ms = 0;                        // 0 = no stated limit
    int32_t timestamp_kind = VELORA_TIMESTAMPS_NONE; // 0 to 4
    std::vector<std::string> translate_targets;
};

} // namespace session

namespace result {

struct Segment {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;
};

struct Word {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct Token {
    std::string text;
    int32_t id = 0;
    float p = 0;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = 0;
};

struct SpeakerSegment {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;
    float confidence = 0;
};

struct Timings {
    float load_ms = 0;
    float frontend_ms = 0;
    float encode_ms = 0;
    float decode_ms = 0;
};

struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language; // absent when the library reports none
    int32_t timestamp_kind = VELORA_TIMESTAMPS_NONE;
    std::vector<Segment> segments;
    std::vector<Word> words;
    std::vector<Token> tokens;
    std::vector<SpeakerSegment> speaker_segments;
    Timings timings;
};

} // namespace result

} // namespace velora_types
