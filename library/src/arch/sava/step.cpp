// One step of one or many streams: the host front end, the graph (rebuilt only when the stream set
// or the frame count changes), its inputs, the computation and the outputs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/sava/network.h"
#include "arch/sava/sava_model.h"
#include "arch/sava/stream.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "log.h"
#include "sched_graph.h"
#include "session.h"
#include "session_backends.h"
#include "teardown.h"
#include "threads.h"

namespace velora {
namespace sava {
namespace {

constexpr const char *k_caller = "sava";
constexpr int k_alloc_site = 410;

// A graph is wired to the state tensors of the streams it was built over, block s to stream s, so
// the same streams in another order need a rebuild. Comparing the counts first keeps the loop
// inside stream_ids.
bool reusable(const StepGraph &g, const Model &model, Stream *const *streams, int n_streams, int n_frames) {
    if (g.built_frames != n_frames || g.model != &model || g.stream_ids.size() != static_cast<size_t>(n_streams))
        return false;
    for (int s = 0; s < n_streams; ++s)
        if (g.stream_ids[static_cast<size_t>(s)] != streams[s]->stream_id) return false;
    return true;
}

void mark_taps(GraphTensors &t) {
    ggml_tensor *taps[] = {t.mixer_out,  t.trunk_norm, t.vad_hidden, t.turn_speech_in,
                           t.turn_input, t.turn_embed, t.turn_hidden};
    for (ggml_tensor *x : taps)
        debug::mark_tensor_for_dump(x);
    for (LayerTaps &l : t.layers)
        for (ggml_tensor *x : {l.mix, l.out, l.ssm_y})
            if (x != nullptr) debug::mark_tensor_for_dump(x);
}

// ggml computes only what the expanded tensors depend on, so a tap that neither logit needs has to
// be added here to get a value. Tensors already in the graph are not added twice. ssm_y stays null
// outside Mamba-2 layers, hence the null test.
void expand_taps(ggml_cgraph *graph, GraphTensors &t) {
    ggml_tensor *taps[] = {t.mixer_out,  t.trunk_norm, t.vad_hidden, t.turn_speech_in,
                           t.turn_input, t.turn_embed, t.turn_hidden};
    for (ggml_tensor *x : taps)
        ggml_build_forward_expand(graph, x);
    for (LayerTaps &l : t.layers)
        for (ggml_tensor *x : {l.mix, l.out, l.ssm_y})
            if (x != nullptr) ggml_build_forward_expand(graph, x);
}

// `own`: the compute backends of the session that owns the graph (NULL: the model's own, for
// callers that step streams without a session).
velora_status build(StepGraph &g, const Model &model, BackendPlan *own, Stream *const *streams, int n_streams,
                    int n_frames) {
    // The tensors in g.tensors live in this context and dangle from here until they are reset
    // below. The scheduler is separate and survives the rebuild if its node capacity covers the
    // new budget.
    if (g.graph_ctx != nullptr) ggml_free(g.graph_ctx);
    g.graph_ctx = nullptr;
    const bool chained = n_streams == 1 && n_frames > k_max_step_frames;
    // Rounds up to whole blocks: 192 frames give (192 + 63) / 64 = 3 blocks, and real_frames below
    // becomes 192 - 2 * 64 = 64, the frames of the last block. In a chained shape n_streams counts
    // blocks, although there is one stream.
    const int blocks = chained ? (n_frames + k_max_step_frames - 1) / k_max_step_frames : n_streams;
    const int budget = step_node_budget(model, blocks);
    if (g.sched != nullptr && g.node_capacity < budget) {
        safe_sched_free(g.sched);
        g.sched = nullptr;
        g.node_capacity = 0;
    }
    // The ids and the model stay empty until the build has succeeded, so a half-built graph cannot
    // pass reusable().
    g.stream_ids.clear();
    g.tensors = GraphTensors{};
    g.model = nullptr;
    g.built_frames = n_frames;
    StepShape shape;
    shape.n_streams = n_streams;
    shape.real_frames = n_frames;
    if (chained) {
        shape.chained = true;
        shape.n_streams = blocks;
        shape.frames_per_stream = k_max_step_frames;
        shape.columns = blocks * k_max_step_frames;
        shape.real_frames = n_frames - (blocks - 1) * k_max_step_frames;
    } else if (n_streams == 1) {
        // Padding differs by case. One frame of one stream gets 4 columns, all in that stream's
        // block (frames_per_stream 4, real_frames 1). Two streams also get 4 columns, but with
        // frames_per_stream 1, so columns 2 and 3 belong to no stream.
        shape.frames_per_stream = shape.columns = std::max(n_frames, k_min_columns);
    } else {
        shape.frames_per_stream = 1;
        shape.columns = std::max(n_streams, k_min_columns);
    }
    g.columns = shape.columns;
    g.frames_per_stream = shape.frames_per_stream;
    g.chained = chained;
    const size_t nodes = static_cast<size_t>(budget);
    // Holds tensor and graph metadata only, as no_alloc is set; the scheduler places the data
    // later. That is why the size follows from the node budget alone.
    ggml_init_params ip = {ggml_graph_overhead_custom(nodes, false) + nodes * ggml_tensor_overhead(), nullptr,
                           /*no_alloc=*/true};
    g.graph_ctx = ggml_init(ip);
    std::vector<ggml_tensor *> copies;
    if (g.graph_ctx == nullptr || !build_network(g.graph_ctx, model, streams, shape, g.tensors, copies)) {
        g.release();
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    GraphTensors &t = g.tensors;
    if (debug::enabled()) mark_taps(t);
    t.graph = ggml_new_graph_custom(g.graph_ctx, nodes, false);
    ggml_build_forward_expand(t.graph, t.turn_logits);
    ggml_build_forward_expand(t.graph, t.speech_la_logits);
    // Ahead of the state copies, so the taps are computed before any state is overwritten.
    if (debug::enabled()) expand_taps(t.graph, t);
    // Last, so that every copy runs after every read of the state it overwrites.
    for (ggml_tensor *c : copies)
        ggml_build_forward_expand(t.graph, c);
    if (g.sched == nullptr) {
        // The session's own backends are created on the first build that needs a scheduler and
        // reused by later ones.
        if (own != nullptr && own->backends.empty() && !init_session_backends(model.plan, *own, k_caller)) {
            g.release();
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        std::vector<ggml_backend_t> list = own != nullptr ? own->backends : model.plan.backends;
        g.sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), nodes, false, true);
        if (g.sched == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: scheduler allocation failed", k_caller);
            g.release();
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    g.node_capacity = budget;
    // A kept scheduler still holds the assignments of the previous graph, which must be cleared
    // before another graph is allocated on it.
    ggml_backend_sched_reset(g.sched);
    if (!alloc_sched_graph(g.sched, t.graph, k_caller, k_alloc_site, shape.columns)) {
        log_msg(VELORA_LOG_ERROR, "%s: graph allocation failed (%d columns)", k_caller, shape.columns);
        g.release();
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    for (int s = 0; s < n_streams; ++s)
        g.stream_ids.push_back(streams[s]->stream_id);
    g.model = &model;
    ++g.builds;
    return VELORA_OK;
}

void fill_inputs(StepGraph &g, const Model &model, Stream *const *streams, int n_streams, int n_frames,
                 const float *const *pcm) {
    const HParams &hp = model.hparams;
    const size_t cols = static_cast<size_t>(g.columns), T = static_cast<size_t>(g.frames_per_stream);
    const size_t mel_width = static_cast<size_t>(hp.mel_width);
    // Clearing the whole buffers first leaves zeros in the padding columns, which the loop below
    // does not visit.
    g.mel.assign(cols * mel_width, 0.0f);
    g.log_energy.assign(cols, 0.0f);
    for (int s = 0; s < n_streams; ++s) {
        Stream &st = *streams[s];
        for (int f = 0; f < n_frames; ++f) {
            const size_t c = static_cast<size_t>(s) * T + static_cast<size_t>(f);
            const float *x = pcm[s] + static_cast<size_t>(f) * static_cast<size_t>(hp.frame_samples);
            g.log_energy[c] = frame_features(model, st.frontend, st.pcm_context, x, g.mel.data() + c * mel_width);
        }
    }
    const size_t half = static_cast<size_t>(hp.trunk_attention.head_dim / 2);
    // Cosines of all columns come first, sines after them, starting at cols * half; each column
    // has head_dim / 2 values in either part.
    g.rope.assign(2 * cols * half, 0.0f);
    for (size_t c = 0; c < cols; ++c) {
        // A column past the last stream borrows the position of stream 0. With 2 streams and 4
        // columns, c = 3 gives 3 / 1 = 3, which is no stream, so owner is 0. In a chained step the
        // later blocks also land on 0, which there is the real owner.
        const size_t owner = c / T < static_cast<size_t>(n_streams) ? c / T : 0;
        // In a chained step column 70 is 70 frames past the position; c % T would give 6 and
        // repeat the angles of the first block.
        const size_t offset = g.chained ? c : c % T; // chained steps follow one another
        // The angle is computed in double because the position keeps growing with the stream, and
        // a float product would lose precision in it.
        const double p = static_cast<double>(streams[owner]->position) + static_cast<double>(offset);
        for (size_t k = 0; k < half; ++k) {
            const double angle = p * static_cast<double>(model.rope_freqs[k]);
            g.rope[c * half + k] = static_cast<float>(std::cos(angle));
            g.rope[cols * half + c * half + k] = static_cast<float>(std::sin(angle));
        }
    }
    GraphTensors &t = g.tensors;
    ggml_backend_tensor_set(t.mel, g.mel.data(), 0, ggml_nbytes(t.mel));
    ggml_backend_tensor_set(t.log_energy, g.log_energy.data(), 0, ggml_nbytes(t.log_energy));
    const int32_t row = 0;
    if (t.scan_row->buffer != nullptr)
        ggml_backend_tensor_set(t.scan_row, &row, 0, sizeof row); // no Mamba-2 layer: unused
    ggml_backend_tensor_set(t.rope_cos, g.rope.data(), 0, ggml_nbytes(t.rope_cos));
    ggml_backend_tensor_set(t.rope_sin, g.rope.data() + cols * half, 0, ggml_nbytes(t.rope_sin));
    const int64_t rows = std::max<int64_t>(g.frames_per_stream, k_min_columns);
    for (size_t a = 0; a < t.kv_index.size(); ++a)
        for (size_t s = 0; s < t.kv_index[a].size(); ++s) {
            // Block s: stream s, or with chained steps step s of stream 0.
            const Stream &owner = *streams[g.chained ? 0 : s];
            const AttnState &st = owner.attn[a];
            // Each chained block starts 64 frames after the one before: block 2 uses position +
            // 128. The position itself moves only once the whole graph has run.
            const int64_t pos = owner.position + (g.chained ? static_cast<int64_t>(s * T) : 0), R = st.ring;
            g.kv_index.resize(T);
            // Frame numbers wrap around the ring: with R = 320, T = 4 and pos = 318 the slots are
            // 318, 319, 0 and 1. Padding frames of a short step get slots too; they lie after the
            // real frames, where the mask of a real query does not reach.
            for (size_t i = 0; i < T; ++i)
                g.kv_index[i] = (pos + static_cast<int64_t>(i)) % R;
            fill_attention_mask(pos, g.frames_per_stream, static_cast<int>(rows), st.ring, st.window, g.mask);
            ggml_backend_tensor_set(t.kv_index[a][s], g.kv_index.data(), 0, T * sizeof(int64_t));
            ggml_backend_tensor_set(t.kv_mask[a][s], g.mask.data(), 0, g.mask.size() * sizeof(float));
        }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

} // namespace

// Works in absolute frame numbers and wraps only when it picks a slot. With window 4, ring 68 and
// position 70, row 0 opens slots 2, 1, 0 and 67 for frames 70 down to 67. At position 2 the bound
// min(q, window - 1) stops at frame 0, so only slots 2, 1 and 0 open. Rows past the last frame
// repeat its mask.
void fill_attention_mask(int64_t position, int frames_per_stream, int rows, int ring, int window,
                         std::vector<float> &mask) {
    const int64_t R = ring;
    mask.assign(static_cast<size_t>(R * rows), -std::numeric_limits<float>::infinity());
    for (int64_t l = 0; l < rows; ++l) {
        const int64_t q = position + std::min<int64_t>(l, frames_per_stream - 1);
        for (int64_t j = 0; j <= std::min<int64_t>(q, window - 1); ++j)
            mask[static_cast<size_t>(l * R + (q - j) % R)] = 0.0f;
    }
}

// Grows with layers and streams: 22 layers and 1 stream give 24 * (40 + 64) + 512 = 3008 nodes. It
// sizes the metadata context, the graph and the scheduler alike, so a network that needs more
// nodes per layer needs a larger budget here.
int step_node_budget(const Model &model, int n_streams) {
    return (model.hparams.n_layers() + 2) * (40 * n_streams + 64) + 512;
}

// Runs build (if needed), inputs, compute and readout in that order, and moves the positions last,
// because the inputs and the lookahead test use the position of the first new frame. A failed
// build returns before any PCM is taken in; a failed compute comes after, so the streams are
// marked for a reset.
velora_status step(StepGraph &g, const Model &model, Stream *const *streams, SessionCore *const *cores, int n_streams,
                   int n_frames, int n_threads, const float *const *pcm, float *turn_out, float *speech_out) {
    const int64_t t0 = ggml_time_us();
    if (!reusable(g, model, streams, n_streams, n_frames)) {
        BackendPlan *own = cores != nullptr && cores[0] != nullptr ? &cores[0]->compute_backends : nullptr;
        const velora_status st = build(g, model, own, streams, n_streams, n_frames);
        if (st != VELORA_OK) return st;
    }
    // Set on every step, since a reused graph may be run with another thread count.
    configure_sched_n_threads(g.sched, n_threads);
    fill_inputs(g, model, streams, n_streams, n_frames, pcm);
    const ggml_status cs = ggml_backend_sched_graph_compute(g.sched, g.tensors.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: graph compute failed (%d)", k_caller, static_cast<int>(cs));
        // The graph may have written part of the device state; the position no longer matches it.
        for (int s = 0; s < n_streams; ++s)
            streams[s]->needs_reset = true;
        return VELORA_ERR_BACKEND;
    }
    const HParams &hp = model.hparams;
    const size_t cols = static_cast<size_t>(g.columns), NH = static_cast<size_t>(hp.n_turn_horizons);
    GraphTensors &t = g.tensors;
    g.speech_logits.resize(cols);
    g.speech_la_logits.resize(cols);
    g.turn_logits.resize(cols * NH);
    ggml_backend_tensor_get(t.speech_logits, g.speech_logits.data(), 0, cols * sizeof(float));
    ggml_backend_tensor_get(t.speech_la_logits, g.speech_la_logits.data(), 0, cols * sizeof(float));
    ggml_backend_tensor_get(t.turn_logits, g.turn_logits.data(), 0, cols * NH * sizeof(float));
    const size_t T = static_cast<size_t>(g.frames_per_stream);
    for (int s = 0; s < n_streams; ++s)
        for (int f = 0; f < n_frames; ++f) {
            const size_t c = static_cast<size_t>(s) * T + static_cast<size_t>(f);
            // The first lookahead_frames frames of a stream report the fixed no_speech_logit
            // instead of the network's output. With a lookahead of 3 and position 2, f = 0 is
            // replaced and f = 1 is not. The value is stored in the graph's buffer, not just in
            // speech_out.
            if (streams[s]->position + f < hp.lookahead_frames) g.speech_la_logits[c] = hp.no_speech_logit;
            const size_t out = static_cast<size_t>(s) * static_cast<size_t>(n_frames) + static_cast<size_t>(f);
            if (speech_out != nullptr) speech_out[out] = sigmoid(g.speech_la_logits[c]);
            // Each column has NH logits, one per horizon; only the first is returned to the
            // caller.
            if (turn_out != nullptr) turn_out[out] = sigmoid(g.turn_logits[c * NH]);
        }
    const int64_t elapsed = ggml_time_us() - t0;
    for (int s = 0; s < n_streams; ++s) {
        streams[s]->position += n_frames;
        // Every session of a batch is charged the full elapsed time, not a share: a 4 ms step of 8
        // sessions adds 4000 to each. Rebuild time is included.
        if (cores != nullptr && cores[s] != nullptr) cores[s]->encode_us += elapsed;
    }
    return VELORA_OK;
}

} // namespace sava
} // namespace velora
