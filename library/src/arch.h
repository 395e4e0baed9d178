// The hook table through which the core reaches a model family, and the role operation tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "session.h"
#include "velora.h"

struct gguf_context;

namespace velora {

class LangidLabels;

// The opened GGUF file handed to a family's load hooks (lives for one load only).
struct Loader {
    Loader() = default;
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;
    ~Loader();

    // 1 NULL path, 3 missing file, 4 unreadable header or a bad architecture / variant key.
    velora_status open(const char *path);

    std::string path;
    std::string arch;    // "general.architecture"
    std::string variant; // "stt.variant", empty when absent
    std::map<std::string, std::string> string_metadata;
    gguf_context *gguf = nullptr; // owned; header only, no tensor data
};

// Per-frame speaker probabilities: n_frames rows of n_speakers values.
struct DiarizeProbs {
    std::vector<float> probs;
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;
};

struct TurnInfo {
    int32_t max_audio_samples = 0; // above 0 only for clip models
    int32_t frame_samples = 0;     // 0 marks a clip model
    bool flag = false;
    int32_t lookahead_frames = 0;
    double threshold = 0.0;
};

struct DiarizeOps {
    int (*max_speakers)(const velora_model *model);
    velora_diarize_session *(*new_session)();
    velora_status (*run_validate)(const velora_diarize_params *params);
    velora_status (*run)(velora_diarize_session *s, const float *pcm, int n, const velora_diarize_params *params,
                         DiarizeProbs &out);
    velora_status (*stream_begin)(velora_diarize_session *s, const velora_diarize_params *params);
    velora_status (*stream_feed)(velora_diarize_session *s, const float *pcm, int n, DiarizeProbs &out);
    velora_status (*stream_flush)(velora_diarize_session *s, DiarizeProbs &out);
    void (*stream_reset)(velora_diarize_session *s);
};

struct LangidOps {
    const LangidLabels &(*labels)(const velora_model *model);
    velora_langid_session *(*new_session)();
    velora_status (*run)(velora_langid_session *s, const float *pcm, int n, std::vector<float> &logits);
};

struct VadOps {
    int (*frame_samples)(const velora_model *model);
    velora_vad_session *(*new_session)();
    void (*reset)(velora_vad_session *s);
    velora_status (*score)(velora_vad_session *s, const float *pcm, int64_t n, float *probabilities);
    int (*lookahead_frames)(const velora_model *model); // may be NULL
};

struct TurnOps {
    TurnInfo (*info)(const velora_model *model);
    velora_turn_session *(*new_session)();
    velora_status (*score_clip)(velora_turn_session *s, const float *pcm, int64_t n, float *probability);
    void (*reset)(velora_turn_session *s);
    velora_status (*step)(velora_turn_session *s, const float *pcm, int64_t n, float *turn_probability,
                          float *speech_probability);
    velora_status (*step_batch)(velora_turn_session **sessions, int n_sessions, int n_samples,
                                const float *const *pcm, float *turn_probabilities, float *speech_probabilities);
};

// One constant table per family (velora::<family>::arch); a missing hook is NULL.
struct Arch {
    const char *name;
    velora_status (*load_header)(Loader &loader, const velora_model_load_params *params, velora_model **out);
    velora_status (*load_weights)(Loader &loader, const velora_model_load_params *params, velora_model *model);
    velora_status (*init_context)(velora_model *model, const velora_session_params *params, velora_session **out);
    velora_status (*run)(velora_session *s, const float *pcm, int n, const velora_run_params *params);
    velora_status (*run_batch)(velora_session *s, const float *const *pcm, const int *n, int count,
                               const velora_run_params *params);
    velora_status (*stream_validate)(const velora_session *s, const velora_run_params *rp,
                                     const velora_stream_params *sp);
    velora_status (*stream_begin)(velora_session *s, const velora_run_params *rp, const velora_stream_params *sp);
    velora_status (*stream_feed)(velora_session *s, const float *pcm, int n, velora_stream_update *update);
    velora_status (*stream_finalize)(velora_session *s, velora_stream_update *update);
    void (*stream_reset)(velora_session *s);
    bool (*accepts_ext_kind)(const velora_model *model, velora_ext_slot slot, uint32_t kind);
    velora_status (*run_validate)(const velora_session *s, const velora_run_params *params);
    const DiarizeOps *diarize_ops;
    const LangidOps *langid_ops;
    const VadOps *vad_ops;
    const TurnOps *turn_ops;
};

// The table registered under an architecture name, or NULL.
const Arch *find_arch(const char *name);

// Completes and checks the role bits of a freshly loaded model: 0, or 2 with an error line.
velora_status resolve_roles(velora_model *model);

} // namespace velora
