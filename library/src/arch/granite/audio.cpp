/*
 * Turns stacked mel rows into audio-token embeddings with two graphs run one after the other.
 * encode_utterance calls run_encoder, which copies its output to host memory, and run_projector
 * uploads that copy into a graph of its own. Both follow the same order: new compute context,
 * build, allocate, upload inputs, compute, read back. They share the session's graph context and
 * scheduler, and only the encoder step sets the scheduler up, so the projector cannot run first.
 */
#include "arch/granite/audio.h"

#include <cstdio>

#include "arch/granite/projector.h"
#include "common/granite_conformer/encoder.h"
#include "common/granite_conformer/stacked_mel.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace granite {
namespace {

constexpr uint64_t k_ctx_encoder = 0x2000000;
constexpr uint64_t k_ctx_projector = 0x1000000;

// Callers pass both finished lines and quiet only picks one, so running out of memory is reported
// in either mode.
void oom(const EncodeWords &w, const char *run_line, const char *batch_line) {
    log_msg(VELORA_LOG_ERROR, "%s", w.quiet ? batch_line : run_line);
}

// The names come from the layer count, so 16 layers give enc.block.8.out and enc.block.15.out. The
// builder's choice of block_mid and block_last has to follow the same arithmetic.
void dump_encoder(const granite_conformer::EncoderGraph &g, int32_t n_layers) {
    debug::dump_tensor("enc.input_linear.out", g.input_linear, "encoder");
    debug::dump_tensor("enc.block.0.out", g.block_first, "encoder");
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers / 2);
    debug::dump_tensor(name, g.block_mid, "encoder");
    std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers - 1);
    debug::dump_tensor(name, g.block_last, "encoder");
    debug::dump_tensor("enc.out", g.out, "encoder");
}

// Sets the thread count before each run and folds every failed ggml status into
// VELORA_ERR_BACKEND. The original status survives only in the log line, which quiet suppresses.
velora_status compute(GraniteSession &s, ggml_cgraph *graph, const EncodeWords &w, const char *what) {
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status gs = graph_exec::compute_graph(s, graph);
    if (gs == GGML_STATUS_SUCCESS) return VELORA_OK;
    if (!w.quiet) log_msg(VELORA_LOG_ERROR, "granite run: %s graph compute failed (%d)", what, static_cast<int>(gs));
    return VELORA_ERR_BACKEND;
}

// Fills enc_out and the encoder time only on success; an early return leaves both untouched.
velora_status run_encoder(GraniteSession &s, const GraniteModel &m, const std::vector<float> &input, int32_t T,
                          const EncodeWords &w, std::vector<float> &enc_out, EncodeTimes &times) {
    const GraniteHParams &hp = m.hparams;
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder)) {
        oom(w, "granite run: compute context allocation failed — out of memory.",
            "granite encode_one: compute context allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    const granite_conformer::EncoderGeometry geo = encoder_geometry(hp);
    granite_conformer::EncoderGraph g =
        granite_conformer::build_encoder_graph(s.graph_ctx, m.weights.enc, geo, T, "granite encoder");
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    // The scheduler must exist before the graph is allocated. Quiet and single runs obtain it
    // through different helpers, but a failure of either returns the same backend error.
    if (w.quiet ? !graph_exec::ensure_session_scheduler(s, m.plan, "granite", 32768)
                : !graph_exec::ensure_scheduler(s, m.plan, "granite"))
        return VELORA_ERR_BACKEND;
    if (!graph_exec::alloc_graph(s, g.graph, "granite", 1)) {
        oom(w, "granite run: encoder graph allocation failed — out of memory.",
            "granite encode_one: encoder graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Input tensors have no storage until the graph is allocated, so the upload cannot move up.
    granite_conformer::upload_encoder_inputs(g, geo, input);
    // The timer covers compute alone, including the thread setup, but not the upload or the
    // read-back.
    const int64_t t0 = now_us();
    // The test in the condition relies on VELORA_OK being zero; other statuses are passed on as
    // they are.
    if (velora_status st = compute(s, g.graph, w, "encoder")) return st;
    times.encoder_us = us_since(t0);
    if (w.dump) dump_encoder(g, hp.enc_n_layers);
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), enc_out);
    return VELORA_OK;
}

// Expects the scheduler left by run_encoder and the same T that produced enc_out.
velora_status run_projector(GraniteSession &s, const GraniteModel &m, const std::vector<float> &enc_out, int32_t T,
                            const EncodeWords &w, std::vector<float> &audio, int32_t &n_audio, EncodeTimes &times) {
    if (!graph_exec::new_compute_ctx(s, k_ctx_projector)) {
        oom(w, "granite run: projector compute context allocation failed — out of memory.",
            "granite encode_one: projector compute context allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    GraniteProjectorGraph g = build_projector_graph(s.graph_ctx, m.weights, m.hparams, T);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "granite", 2)) {
        oom(w, "granite run: projector graph allocation failed — out of memory.",
            "granite encode_one: projector graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    graph_exec::set_input_f32(g.enc_in, enc_out);
    // The builder may leave enc_pad null. When present it is filled with zeros, which the sized
    // vector constructor supplies, because freshly allocated graph memory has no defined content.
    if (g.enc_pad != nullptr)
        graph_exec::set_input_f32(g.enc_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(g.enc_pad))));
    const int64_t t0 = now_us();
    if (velora_status st = compute(s, g.graph, w, "projector")) return st;
    times.projector_us = us_since(t0);
    if (w.dump) {
        debug::dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        debug::dump_tensor("proj.out", g.out, "projector");
    }
    // Set only after a successful compute, so on failure n_audio and audio keep what the caller
    // had in them.
    n_audio = g.n_audio;
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), audio);
    return VELORA_OK;
}

} // namespace

// The T returned here is the row count that encode_utterance must receive together with the same
// buffer.
velora_status compute_mel_encoder_input(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                                        std::vector<float> &out, int32_t &T) {
    return granite_conformer::stack_mel_frames(mel, pcm, n_samples, n_threads, "granite", out, T);
}

// Stops at the first failing step. If the projector fails, times.encoder_us is already set while
// projector_us is not.
velora_status encode_utterance(GraniteSession &s, const GraniteModel &m, const std::vector<float> &input, int32_t T,
                               const EncodeWords &words, std::vector<float> &audio, int32_t &n_audio,
                               EncodeTimes &times) {
    std::vector<float> enc_out;
    if (velora_status st = run_encoder(s, m, input, T, words, enc_out, times)) return st;
    return run_projector(s, m, enc_out, T, words, audio, n_audio, times);
}

} // namespace granite
} // namespace velora
