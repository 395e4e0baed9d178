// The hook table through which the core reaches a model family, and the role operation tables.
#pragma once

#include <cstddef>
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
    velora_status (*step_batch)(velora_turn_session **sessions, int n_sessions, int n_samples, const float *const *pcm,
                                float *turn_probabilities, float *speech_probabilities);
};

// How a stream's stable point is found when the stream's text policy is the architecture default.
// The values are those of the family defaults: agreement between successive hypotheses, or the
// stable token, word and segment counts that the family reports (both family-reported values are
// handled alike).
enum class StreamTextMethod : int {
    agreement = 0,
    family_reported_tokens = 1,
    family_reported_counts = 2,
};

// The first bytes of a model file that a legacy-layout loader looks at to claim it.
constexpr size_t k_legacy_probe_bytes = 18;

// A family's loader of a legacy (non-GGUF) file layout; all three functions are required. The core reads the first
// bytes of every file that is not GGUF and hands it to the first family whose `claims` accepts them; the layouts of the
// families never overlap.
struct LegacyLayout {
    // True when the file's first `n` bytes (n <= k_legacy_probe_bytes; fewer for a short file) are
    // this family's layout.
    bool (*claims)(const unsigned char *head, size_t n);
    // Parses the file into a model bound to the family's table; on VELORA_OK *out holds it, on failure
    // the core destroys a model left there.
    velora_status (*load_header)(const char *path, velora_model **out);
    // Chooses backends and copies the weights; not called for metadata-only loads.
    velora_status (*load_weights)(const velora_model_load_params *params, velora_model *model);
};

// One constant table per family (velora::<family>::arch), built with the family's `make_arch()`
// naming each slot it fills; every slot left out is NULL. Slots 0 to 16 are the hook slots in their
// fixed order; the slots after them are the family's defaults for core services.
struct Arch {
    // Required in every table.
    const char *name = nullptr; // equal to the family's "general.architecture" value
    velora_status (*load_header)(Loader &loader, const velora_model_load_params *params, velora_model **out) = nullptr;
    velora_status (*load_weights)(Loader &loader, const velora_model_load_params *params,
                                  velora_model *model) = nullptr;
    // Required for speech recognition (the ASR role): init_context and run.
    velora_status (*init_context)(velora_model *model, const velora_session_params *params,
                                  velora_session **out) = nullptr;
    velora_status (*run)(velora_session *s, const float *pcm, int n, const velora_run_params *params) = nullptr;
    // Optional.
    velora_status (*run_batch)(velora_session *s, const float *const *pcm, const int *n, int count,
                               const velora_run_params *params) = nullptr;
    // Optional: streaming (stream_begin, stream_feed, stream_finalize and stream_reset together).
    velora_status (*stream_validate)(const velora_session *s, const velora_run_params *rp,
                                     const velora_stream_params *sp) = nullptr;
    velora_status (*stream_begin)(velora_session *s, const velora_run_params *rp,
                                  const velora_stream_params *sp) = nullptr;
    velora_status (*stream_feed)(velora_session *s, const float *pcm, int n, velora_stream_update *update) = nullptr;
    velora_status (*stream_finalize)(velora_session *s, velora_stream_update *update) = nullptr;
    void (*stream_reset)(velora_session *s) = nullptr;
    // Optional: without it the family accepts no extension record.
    bool (*accepts_ext_kind)(const velora_model *model, velora_ext_slot slot, uint32_t kind) = nullptr;
    // Optional.
    velora_status (*run_validate)(const velora_session *s, const velora_run_params *params) = nullptr;
    // Required for the DIARIZE, LANGID, VAD and TURN roles respectively.
    const DiarizeOps *diarize_ops = nullptr;
    const LangidOps *langid_ops = nullptr;
    const VadOps *vad_ops = nullptr;
    const TurnOps *turn_ops = nullptr;
    // Optional family defaults.
    StreamTextMethod stream_text = StreamTextMethod::agreement;
    const LegacyLayout *legacy_layout = nullptr; // NULL: the family reads GGUF files only
};

// The table of a family that loads and serves its roles through role tables: the name and the two
// load slots. A family's make_arch() starts from it and names its role tables and other slots.
constexpr Arch loaded_arch(const char *name, decltype(Arch::load_header) load_header,
                           decltype(Arch::load_weights) load_weights) {
    Arch a;
    a.name = name;
    a.load_header = load_header;
    a.load_weights = load_weights;
    return a;
}

// The table of a speech-recognition family that runs single clips and batches: the name and the
// load, session, run and run-batch slots, in their order. A family's make_arch() starts from it and
// names the slots it fills besides.
constexpr Arch batch_asr_arch(const char *name, decltype(Arch::load_header) load_header,
                              decltype(Arch::load_weights) load_weights, decltype(Arch::init_context) init_context,
                              decltype(Arch::run) run, decltype(Arch::run_batch) run_batch) {
    Arch a;
    a.name = name;
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

// True when a table fills the slots every family must fill, and fills the stream slots after
// stream_validate all together or not at all; the registry test checks every built table.
inline bool arch_table_is_complete(const Arch &a) {
    const bool any_stream = a.stream_begin != nullptr || a.stream_feed != nullptr || a.stream_finalize != nullptr ||
                            a.stream_reset != nullptr;
    const bool all_stream = a.stream_begin != nullptr && a.stream_feed != nullptr && a.stream_finalize != nullptr &&
                            a.stream_reset != nullptr;
    return a.name != nullptr && a.load_header != nullptr && a.load_weights != nullptr && any_stream == all_stream;
}

// The table registered under an architecture name, or NULL.
const Arch *find_arch(const char *name);

// Completes and checks the role bits of a freshly loaded model: VELORA_OK, or
// VELORA_ERR_NOT_IMPLEMENTED with an error line.
velora_status resolve_roles(velora_model *model);

} // namespace velora
