// A sava stream: the per-source state carried between steps (previous features and speech
// probability, Mamba-2 convolution and scan states, attention key/value rings, PCM overlap,
// position), the reusable step graph, and the step that advances one or many streams.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sava/frontend.h"
#include "ggml-backend.h"
#include "velora.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace velora {
class SessionCore;
namespace sava {

class Model;

// Most frames of one stream in one step: more would let a key/value ring overwrite entries still
// inside the window.
constexpr int k_max_step_frames = 64;
// Most whole steps of one stream that one graph chains (each reading the state the one before left):
// the products of every step run as one, so the weights are read once for all of them.
constexpr int k_max_chained_steps = 32;
// Graphs have at least this many columns; shorter steps are padded.
constexpr int k_min_columns = 4;

struct SsmState {
    ggml_tensor *conv_state = nullptr; // [conv_kernel - 1, conv_dim]
    ggml_tensor *scan_state = nullptr; // [state_size, head_dim, heads, 1]
};

struct AttnState {
    ggml_tensor *k_ring = nullptr; // [kv_heads * head_dim, ring]
    ggml_tensor *v_ring = nullptr; // transposed: [ring, kv_heads * head_dim]
    int ring = 0;                  // sliding_window + 64
    int window = 0;
};

// Per-stream debug taps of a built graph (graph outputs only while dumping is on).
struct LayerTaps {
    ggml_tensor *mix = nullptr;
    ggml_tensor *out = nullptr;
    ggml_tensor *ssm_y = nullptr; // Mamba-2 layers
};

struct GraphTensors {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel = nullptr;        // [mel_width, columns]
    ggml_tensor *log_energy = nullptr; // [1, columns]
    ggml_tensor *scan_row = nullptr;   // I32 [1]
    ggml_tensor *rope_cos = nullptr;   // [head_dim / 2, 1, columns]
    ggml_tensor *rope_sin = nullptr;
    std::vector<std::vector<ggml_tensor *>> kv_index; // per group, per stream: I64 [frames_per_stream]
    std::vector<std::vector<ggml_tensor *>> kv_mask;  // per group, per stream: [ring, max(frames_per_stream, 4)]
    ggml_tensor *speech_logits = nullptr;             // [1, columns]
    ggml_tensor *speech_la_logits = nullptr;          // [1, columns]
    ggml_tensor *turn_logits = nullptr;               // [n_turn_horizons, columns]
    ggml_tensor *mixer_out = nullptr;
    std::vector<LayerTaps> layers;
    ggml_tensor *trunk_norm = nullptr;
    ggml_tensor *vad_hidden = nullptr;
    ggml_tensor *turn_speech_in = nullptr;
    ggml_tensor *turn_input = nullptr;
    ggml_tensor *turn_embed = nullptr;
    ggml_tensor *turn_hidden = nullptr;
};

struct StepGraph {
    StepGraph() = default;
    StepGraph(const StepGraph &) = delete;
    StepGraph &operator=(const StepGraph &) = delete;
    ~StepGraph() { release(); }

    // Frees the scheduler and graph context and forgets what the graph was built for.
    void release();

    ggml_context *graph_ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    int node_capacity = 0;
    std::vector<uint64_t> stream_ids;
    int columns = 0;
    int frames_per_stream = 0;
    bool chained = false;         // columns of whole steps of one stream, one after the other
    int built_frames = 0;         // 0: no graph
    int builds = 0;               // graphs built so far (reuse is observable)
    const Model *model = nullptr; // the model the graph was built for
    GraphTensors tensors;
    std::vector<float> mel, log_energy, rope, mask, speech_logits, speech_la_logits, turn_logits;
    std::vector<int64_t> kv_index;
};

// Values of every traced tensor while dumping is on, written at the next reset.
struct DumpTrace {
    std::vector<float> mel, log_energy, mixer_out, trunk_norm, vad_hidden, turn_speech_in, turn_input, turn_embed,
        turn_hidden, speech_logits, speech_la_logits, turn_logits;
    std::vector<std::vector<float>> layer_mix, layer_out, layer_ssm_y;
    int64_t frames = 0;
    void clear();
};

struct Stream {
    Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();

    ggml_context *state_ctx = nullptr;
    ggml_backend_buffer_t state_buffer = nullptr;
    ggml_tensor *mixer_carry = nullptr;  // [feature_width]
    ggml_tensor *speech_carry = nullptr; // [1]
    std::vector<SsmState> ssm;           // one per trunk layer
    std::vector<AttnState> attn;         // per attention group
    std::vector<float> pcm_context;
    int64_t position = 0;
    // Set when a compute failed after the graph may have written device state: the next step starts
    // the stream afresh instead of reading state that no longer matches the position.
    bool needs_reset = false;
    const Model *state_model = nullptr; // the model the state tensors were sized for
    FrontendScratch frontend;
    StepGraph graph;
    StepGraph chain_graph; // chained whole steps
    DumpTrace trace;
    uint64_t stream_id = 0;
};

// Creates the state once, then zeroes it with the PCM context and the position: 0 or 7.
velora_status stream_reset(Stream &stream, const Model &model);
// stream_reset when the stream has no state yet (or must start afresh), else 0.
velora_status ensure_state(Stream &stream, const Model &model);

// Advances n_streams streams by n_frames frames each, on the compute backends of cores[0] (the
// session that owns `g`; the model's backends when cores is NULL). pcm[i] holds n_frames x frame_samples samples
// of stream i; turn_out and speech_out (either may be NULL) get n_frames values per stream. Either
// one stream of 1..64 frames, one stream of 2..k_max_chained_steps whole steps of 64 frames (the
// same results as that many steps one after the other), or several streams of one frame; every
// stream has its state. 0, 7 or 8.
velora_status step(StepGraph &g, const Model &model, Stream *const *streams, SessionCore *const *cores, int n_streams,
                   int n_frames, int n_threads, const float *const *pcm, float *turn_out, float *speech_out);

// The attention mask of one stream at `position`: rows of `ring` entries, row l for the query at
// position + min(l, frames_per_stream - 1), 0 on the slots of that query and the window - 1 frames
// before it (fewer at the start of a stream), minus infinity elsewhere.
void fill_attention_mask(int64_t position, int frames_per_stream, int rows, int ring, int window,
                         std::vector<float> &mask);

// The node budget of a graph over n_streams streams.
int step_node_budget(const Model &model, int n_streams);

} // namespace sava
} // namespace velora
