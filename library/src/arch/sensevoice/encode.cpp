// One encoder pass of the sensevoice runs: compute context, graph, scheduler, inputs, computation and
// the log-probabilities read back.
#include <algorithm>
#include <cstdio>

#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"
#include "batch.h"
#include "common/nn/san_m.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace sensevoice {
namespace {

// Logs the step that ran out, with advice to split the audio, and returns the status, so that a
// caller can leave with a single return statement.
velora_status out_of_memory(const char *what) {
    log_msg(VELORA_LOG_ERROR,
            "sensevoice run: %s — out of memory. Split long audio into shorter segments (see "
            "velora_capabilities.max_audio_ms).",
            what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

// A stage that the graph did not build has a null tensor and is skipped, so the caller can list
// every stage without testing each.
void dump_named(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// The middle and last blocks are dumped under the name their tensor carries, because which block
// they are depends on the depth of the stack.
void dump_stack_block(const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Must run after the graph is computed and before the scheduler is given another graph, since it
// reads the tensors where they lie. encode_features calls it straight after the computation.
void dump_encoder(const EncoderGraph &g) {
    if (!debug::enabled()) return;
    const sanm_encoder::StackOutputs &o = g.stack;
    dump_named("frontend.fbank.lfr.cmvn.out", g.features, "frontend.lfr.cmvn");
    dump_named("enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid");
    dump_named("enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo");
    dump_named("enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm");
    dump_named("enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix");
    dump_named("enc.embed.out", o.embed, "encoder.embed.pos_added");
    dump_named("enc.encoders0.0.out", o.first, "encoder.encoders0.0");
    dump_named("enc.encoders.0.out", o.block0, "encoder.encoders.0");
    dump_stack_block(o.block_mid, "encoder.encoders.mid");
    dump_stack_block(o.block_last, "encoder.encoders.last");
    dump_named("enc.after_norm.out", o.after_norm, "encoder.after_norm");
    dump_named("enc.tp_encoders.0.out", o.tp0, "encoder.tp_encoders.0");
    dump_stack_block(o.tp_mid, "encoder.tp_encoders.mid");
    dump_stack_block(o.tp_last, "encoder.tp_encoders.last");
    dump_named("enc.tp_norm.out", o.out, "encoder.tp_norm");
    dump_named("ctc.logits.raw", g.logits, "ctc.logits.raw");
    dump_named("ctc.log_probs", g.out, "ctc.log_probs");
}

// The CTC head over the `rows` encoder rows of s.encoded, k_head_rows a graph, into s.log_probs.
velora_status run_head(SenseVoiceSession &s, const SenseVoiceModel &m, int64_t rows, const char *compute_caller) {
    const int64_t d = m.hparams.enc.d_model, V = m.hparams.vocab_size;
    // Sized once for the whole pass, since each head graph writes its own range of it: row r
    // starts at r * V.
    s.log_probs.resize(static_cast<size_t>(rows * V));
    // Splitting the rows bounds the size of each head graph however long the batch is. With 2 *
    // k_head_rows + 1 rows the loop runs three times, and the last graph holds a single row.
    for (int64_t r0 = 0; r0 < rows; r0 += k_head_rows) {
        const int n = static_cast<int>(std::min<int64_t>(k_head_rows, rows - r0));
        if (!graph_exec::ensure_compute_ctx(s, k_ctx_bytes)) return out_of_memory("compute context allocation failed");
        // Built anew on each turn because n, and with it the shape of the input, can be smaller
        // for the last slice.
        const HeadGraph h = build_head_graph(s.graph_ctx, m.weights, m.hparams, n);
        if (h.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
        if (!graph_exec::alloc_graph(s, h.graph, k_family, 1)) return out_of_memory("head graph allocation failed");
        // The input has memory only once the graph is allocated, so the upload has to follow
        // alloc_graph. Row r0 of s.encoded starts at r0 * d floats.
        ggml_backend_tensor_set(h.rows, s.encoded.data() + r0 * d, 0, static_cast<size_t>(n * d) * sizeof(float));
        const ggml_status gs = graph_exec::compute_graph(s, h.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: head graph compute failed (%d)", compute_caller, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
        // Copied out before the next turn, which allocates another graph on the same scheduler and
        // may reuse this memory.
        ggml_backend_tensor_get(h.out, s.log_probs.data() + r0 * V, 0, static_cast<size_t>(n * V) * sizeof(float));
    }
    return VELORA_OK;
}

} // namespace

// Fills the inputs that do not depend on the audio samples: the prefix row ids and the positions.
// The graph must already be allocated. One set serves the whole batch, so its utterances share the
// language and text options of params.
velora_status upload_prefix_inputs(SenseVoiceSession &s, const SenseVoiceHParams &hp, const EncoderGraph &g, int T,
                                   const velora_run_params *params) {
    const char *language = params != nullptr ? params->language : nullptr;
    graph_exec::set_input_i32(g.lid_idx, {resolve_lid_idx(hp, language)});
    graph_exec::set_input_i32(g.event_emo_idx, {k_event_row, k_emotion_row});
    graph_exec::set_input_i32(g.textnorm_idx, {textnorm_idx(hp, params)});
    // Positions cover the prefix rows too, so the table has T + 4 rows of d_input values, the
    // shape of g.pe.
    sanm::build_sinusoidal_pe(s.pe, hp.enc.d_input, T + k_prefix_rows);
    if (g.pe == nullptr) {
        log_msg(VELORA_LOG_ERROR, "sensevoice run: pe.in not found in graph");
        return VELORA_ERR_GGUF_LOAD;
    }
    graph_exec::set_input_f32(g.pe, s.pe);
    return VELORA_OK;
}

// Expects s.features to hold n_batch slabs of T frames and leaves (T + 4) * n_batch rows of
// log-probabilities in s.log_probs. A null valid_lengths means that no slab is padded; otherwise
// its lengths count the prefix rows as well. compute_caller only prefixes the error lines.
velora_status encode_features(SenseVoiceSession &s, const SenseVoiceModel &m, int T, int n_batch,
                              const std::vector<int32_t> *valid_lengths, const velora_run_params *params,
                              const char *compute_caller) {
    const SenseVoiceHParams &hp = m.hparams;
    const bool padded = valid_lengths != nullptr;
    if (!graph_exec::new_compute_ctx(s, k_ctx_bytes)) return out_of_memory("compute context allocation failed");
    // While dumping, the head stays in the encoder graph so that its logits are dumped too.
    const bool head_in_graph = debug::enabled();
    EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, T, n_batch, padded, head_in_graph);
    if (g.graph == nullptr || g.out == nullptr || g.features == nullptr) return VELORA_ERR_GGUF_LOAD;
    // The scheduler has to exist before alloc_graph, and run_head later allocates its own graphs
    // on it.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, k_family, k_graph_nodes)) {
        log_msg(VELORA_LOG_ERROR, "sensevoice run: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 0)) return out_of_memory("encoder graph allocation failed");
    graph_exec::set_input_f32(g.features, s.features);
    if (velora_status st = upload_prefix_inputs(s, hp, g, T, params)) return st;
    const int32_t row_len = T + k_prefix_rows;
    // The same test as in build_encoder_graph, which creates the two masks only then; filling them
    // in another case would write through null tensors.
    if (padded && n_batch > 1) {
        fill_keypad_mask(g.attn_pad_mask, *valid_lengths, row_len, n_batch);
        fill_valid_frame_mask(g.conv_pad_mask, *valid_lengths, row_len, n_batch);
    }
    if (debug::enabled()) {
        const int64_t shape[3] = {n_batch, T, hp.enc.d_input};
        debug::dump_host_f32("frontend.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 3,
                             "frontend.in");
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    // The clock starts after building, allocation and upload, so encode_us covers the encoder
    // computation, the read-back and the head.
    const int64_t t0 = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: graph compute failed (%d)", compute_caller, static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    // Here the graph already ends in log-probabilities, so they are read directly and run_head is
    // not needed.
    if (head_in_graph) {
        s.encode_us = us_since(t0);
        dump_encoder(g);
        graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), s.log_probs);
        return VELORA_OK;
    }
    // The encoder rows go to host memory first, because the head graphs take over the scheduler
    // and read their input from s.encoded.
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), s.encoded);
    // Padding rows go through the head as well, which keeps each utterance at a fixed stride. With
    // T = 96 and two utterances that is 100 * 2 = 200 rows.
    const velora_status st = run_head(s, m, int64_t{T + k_prefix_rows} * n_batch, compute_caller);
    s.encode_us = us_since(t0);
    return st;
}

} // namespace sensevoice
} // namespace velora
