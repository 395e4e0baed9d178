// A configurable mock model family for tests of the core: a hook table registered through the test
// seam under its own architecture name, a mock model built from a spec (roles, capabilities, weight
// tensors loaded through the shared weight loader), and a mock session whose run copies a scripted
// result. Every hook can be replaced by a function; any slot of `arch` (or of the role tables) can be
// cleared to test a family that lacks it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "backend_plan.h"
#include "fixtures/gguf_fixture.h"
#include "ggml.h"
#include "model.h"
#include "session.h"
#include "velora.h"
#include "weights.h"

namespace velora_test {

// What a mock run (and the default stream finalize) copies into the session's current result.
struct ScriptedResult {
    std::string full_text;
    std::string raw_text;
    std::string language;
    int32_t timestamp_kind = VELORA_TIMESTAMPS_SEGMENT;
    std::vector<velora_session::SegmentEntry> segments;
    std::vector<velora_session::WordEntry> words;
    std::vector<velora_session::TokenEntry> tokens;
    std::vector<velora::SpeakerSegmentEntry> speaker_segments;
    bool valid = true;                // the result-valid flag the run sets
    velora_status status = VELORA_OK; // what the run returns

    // One segment holding the words, each `word_ms` long and back to back from `start_ms`, with one
    // token per word; full and raw text are the words joined by blanks.
    static ScriptedResult from_words(const std::vector<std::string> &words, int64_t word_ms = 500, int64_t start_ms = 0,
                                     const std::string &language = "en");
};

struct MockTensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne; // ne[0] first
};

// What the default load_header builds.
struct MockModelSpec {
    uint32_t roles = 0; // 0: the role check makes it ASR when init_context and run are present
    uint32_t features = 0;
    std::string default_variant = "mock-default";
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    int32_t timestamp_kind = VELORA_TIMESTAMPS_SEGMENT;
    int64_t max_audio_ms = 0;
    std::vector<std::string> languages;
    velora::LmContextBlock lm_context;
    bool read_metadata = true; // "stt.capability.*" and the language lists from the file
    // Weight tensors declared by the default load_weights and loaded with load_common::load_weights
    // (none: the backends are still chosen).
    std::vector<MockTensor> tensors;
    std::set<std::string> converted_by_family; // passed to the weight storage
};

class MockModel : public velora_model {
  public:
    ~MockModel() override;

    std::string loader_path;
    std::string loader_arch;
    std::string loader_variant;
    velora_model_load_params load_params{}; // the working copy load_header received
    bool weights_loaded = false;

    velora::BackendPlan plan;
    velora::load_common::WeightStorage storage;
    ggml_context *weights_ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;
};

class MockSession : public velora_session {
  public:
    void on_scratch_released() override { ++scratch_released; }

    int runs = 0;
    int last_n_samples = 0;
    velora_run_params last_run_params{};
    int scratch_released = 0;
};

class MockDiarizeSession : public velora_diarize_session {
  public:
    int runs = 0;
};
class MockLangidSession : public velora_langid_session {};
class MockVadSession : public velora_vad_session {};
class MockTurnSession : public velora_turn_session {};

class MockFamily {
  public:
    // Registers the table under `name` until destruction.
    explicit MockFamily(const char *name = "mock_asr");
    ~MockFamily();
    MockFamily(const MockFamily &) = delete;
    MockFamily &operator=(const MockFamily &) = delete;

    // Sets "general.architecture" to this family and adds the described tensors with random values.
    void add_to(GgufFixture &fixture) const;
    // Writes such a file; `extra` may add keys and tensors first.
    bool write_gguf(const std::string &path, const std::function<void(GgufFixture &)> &extra = {}) const;

    // The family whose table a model uses, or NULL.
    static MockFamily *of(const velora_model *model);

    const std::string name;
    velora::Arch arch; // all slots 0..12 filled; role tables NULL until attached
    MockModelSpec spec;
    ScriptedResult script; // copied by the default run

    // Role tables with mock operations; attach one with e.g. arch.diarize_ops = &diarize_ops.
    // new_session of every role table creates the session of the most recently constructed family.
    velora::DiarizeOps diarize_ops;
    velora::LangidOps langid_ops; // labels is NULL (the role check needs only the table)
    velora::VadOps vad_ops;
    velora::TurnOps turn_ops;
    int max_speakers = 4;
    velora::DiarizeProbs diarize_script; // copied by the default diarize run and stream feed
    velora::TurnInfo turn_info;          // a clip model by default
    int vad_frame_samples = 512;

    // Counters of hook calls.
    int load_header_calls = 0;
    int load_weights_calls = 0;
    int init_context_calls = 0;

    // Hook replacements; an empty function keeps the default behaviour described with it.
    // load_header: a MockModel from `spec`, variant = the file's or the default.
    std::function<velora_status(velora::Loader &, const velora_model_load_params *, velora_model **)> on_load_header;
    // load_weights: chooses backends, declares and loads `spec.tensors`.
    std::function<velora_status(velora::Loader &, const velora_model_load_params *, velora_model *)> on_load_weights;
    // init_context: a MockSession (VELORA_ERR_INVALID_ARGUMENT for a model of another table).
    std::function<velora_status(velora_model *, const velora_session_params *, velora_session **)> on_init_context;
    // run: copies `script` into the session and returns its status (VELORA_ERR_ABORTED when the abort
    // callback says so).
    std::function<velora_status(velora_session *, const float *, int, const velora_run_params *)> on_run;
    // run_batch: the run once per item.
    std::function<velora_status(velora_session *, const float *const *, const int *, int, const velora_run_params *)>
        on_run_batch;
    std::function<velora_status(const velora_session *, const velora_run_params *)> on_run_validate; // 0
    std::function<velora_status(const velora_session *, const velora_run_params *, const velora_stream_params *)>
        on_stream_validate; // 0
    std::function<velora_status(velora_session *, const velora_run_params *, const velora_stream_params *)>
        on_stream_begin;                                                                                       // 0
    std::function<velora_status(velora_session *, const float *, int, velora_stream_update *)> on_stream_feed; // 0
    std::function<velora_status(velora_session *, velora_stream_update *)> on_stream_finalize; // copies `script`
    std::function<void(velora_session *)> on_stream_reset;                                     // nothing
    // accepts_ext_kind: whether (slot, kind) is in `accepted_ext`.
    std::function<bool(const velora_model *, velora_ext_slot, uint32_t)> on_accepts_ext_kind;
    std::set<std::pair<int, uint32_t>> accepted_ext;
    // diarize run and stream feed / flush: copy `diarize_script`.
    std::function<velora_status(velora_diarize_session *, const float *, int, const velora_diarize_params *,
                                velora::DiarizeProbs &)>
        on_diarize_run;
    std::function<velora_status(const velora_diarize_params *)> on_diarize_run_validate; // 0

    // The default behaviours, for replacements that extend them.
    velora_status default_load_header(velora::Loader &loader, const velora_model_load_params *params,
                                      velora_model **out);
    velora_status default_load_weights(velora::Loader &loader, const velora_model_load_params *params,
                                       velora_model *model);
    velora_status default_init_context(velora_model *model, const velora_session_params *params, velora_session **out);
    velora_status default_run(velora_session *s, const float *pcm, int n, const velora_run_params *params);
    // Copies `script` into the session's result.
    void apply_script(velora_session &s) const;
};

} // namespace velora_test
