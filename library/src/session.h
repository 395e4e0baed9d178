// Session bases: SessionCore for every session, velora_session for recognition sessions and the
// four role-session bases. Families derive from them and create them in their hooks.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "backend_plan.h"
#include "ggml-backend.h"
#include "velora.h"

struct ggml_context;

namespace velora {

struct SpeakerSegmentEntry {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    int32_t speaker = 0;     // 1-based
    float confidence = 0.0f; // NaN = unknown
};

class SessionCore {
  public:
    SessionCore() = default;
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;
    virtual ~SessionCore();

    // Called after the compute scratch was freed; families drop their handles into it here.
    virtual void on_scratch_released() {}

    // Frees the scheduler and graph context (never throws), then calls on_scratch_released(). The
    // compute backends stay for the next computation.
    void release_scratch();

    // Polls the abort callback; a true answer sets `aborted`.
    bool abort_requested();

    velora_model *model = nullptr;
    int32_t n_threads = 0;
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    velora_abort_callback abort_callback = nullptr;
    void *abort_user_data = nullptr;
    bool aborted = false;
    // The session's own backends, made from the devices of the model's plan on first use and kept
    // for the session's life (see init_session_backends); every scheduler of the session computes on
    // them, and its thread count reaches them only.
    BackendPlan compute_backends;
    ggml_backend_sched_t sched = nullptr; // owned
    ggml_context *graph_ctx = nullptr;    // owned
    uint64_t compute_ctx_size = 0;        // bytes of graph_ctx; 0 = none
};

} // namespace velora

struct velora_session : velora::SessionCore {
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker = 0; // 0 = none, else 1-based
    };
    struct WordEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float p = 0.0f;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = -1; // -1 = not part of a word
    };
    // A complete copy of one utterance's result (batch runs keep one per utterance).
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::vector<velora::SpeakerSegmentEntry> speaker_segments;
        std::string full_text;
        std::string raw_text;
        std::string language;
        int32_t timestamp_kind = 0;
        bool result_valid = false;
        int32_t status = 0;
        int64_t frontend_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    // Empties the current result and the stream text state (not the result sets, the truncated and
    // repetition flags or the stream state).
    void clear_result();

    // A copy of the current result with the given status and the session's time counters.
    ResultSet capture_result(int32_t status) const;

    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;

    // The current result, which the accessors read (its status and time counters are set only in
    // the copies capture_result makes), and the result sets of a batch run.
    ResultSet result;
    std::vector<ResultSet> result_sets;
    bool truncated = false;
    bool repetition = false;

    // Stream state.
    int32_t stream_state = VELORA_STREAM_IDLE;
    int32_t stream_revision = 0;
    int32_t stream_failure_status = 0;
    int32_t stream_text_policy = 0;
    int32_t stream_agreement_window = 0;
    int32_t stable_segments = 0; // written by family stream hooks; 0 = not reported
    int32_t stable_words = 0;
    int32_t stable_tokens = 0;
    int64_t stream_audio_received_us = 0;
    int64_t stream_audio_processed_us = 0;

    // The stream's own copies of the run options taken at begin.
    std::string stream_language;
    std::string stream_target_language;
    std::vector<std::string> stream_vocabulary;
    std::vector<const char *> stream_vocabulary_ptrs;
    std::string stream_prompt;
    bool stream_has_prompt = false;

    // Text stabilisation.
    std::string committed_text;
    std::string tail_text;
    size_t stable_len = 0;
    std::deque<std::string> agreement_history;

    // What a stream hook left as it found it: the leading tokens whose texts and the leading bytes of
    // the full text it did not change. The core sets both to 0 before every hook, so the whole result
    // of a hook that reports nothing is read again.
    size_t stream_kept_tokens = 0;
    size_t stream_kept_text = 0;

    // Text stabilisation's memory of the result the previous stream call left; together with what the
    // hook kept, a feed is read only where it changed the result.
    struct StableTextMemo {
        std::string hypothesis;        // the full text as the previous call left it
        std::string join;              // joined texts of the first join_tokens tokens
        size_t join_tokens = 0;        // 0: no join held
        size_t join_match[2] = {0, 0}; // common prefix of the full text and the join (from byte 0, from byte 1)
        bool committed_prefix = false; // the committed text was the first bytes of the full text
        size_t tail_from = 0;          // byte of the full text where the tail started
        bool tail_known = false;
    };
    StableTextMemo stable_memo;
};

// Role-session bases; the use of their members belongs to the family sessions derived from them.
struct velora_diarize_session : velora::SessionCore {
    std::vector<velora::SpeakerSegmentEntry> segments;
    int64_t audio_ms = 0;
    bool stream_active = false;
    // Streaming state of the family's stream operations; every run clears it.
    int64_t stream_samples_in = 0;
    int64_t stream_frames_out = 0;
    int32_t stream_chunk_index = 0;
    int64_t stream_frame_base = 0;
    int64_t stream_frames_pending = 0;
    std::vector<float> stream_buffer;
    std::vector<std::vector<float>> stream_rows;

    void clear_stream_scratch();
};

struct velora_langid_session : velora::SessionCore {
    std::vector<float> scratch;
};

struct velora_vad_session : velora::SessionCore {
    std::vector<float> state;
    std::vector<float> context;
    std::vector<float> scratch;
};

struct velora_turn_session : velora::SessionCore {
    std::vector<float> state;
    std::vector<float> context;
    std::vector<float> scratch;
};
