/*
 * Runs the encoder over one window of mel frames and leaves the result in a tensor owned by the
 * session, where it outlives the graph that made it. The graph is built first and extended with a
 * copy into that tensor, then scheduled and allocated, and only then is the mel uploaded and the
 * graph computed. Failures return early with a status, and the frame counts are published only
 * after a successful compute.
 */
#include "arch/whisper/encode_window.h"

#include <cstdio>

#include "arch/whisper/compute.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/perf.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_session.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

// The lookups go by tensor name, so these strings must match the names set in build_encoder_graph.
// The block outputs come from the record instead, in layer order.
void dump_encoder_taps(const WhisperEncoderGraph &g) {
    debug::dump_graph_tensor(g.graph, "enc.mel.in", "encoder.mel");
    debug::dump_graph_tensor(g.graph, "enc.conv1.out", "encoder.conv1");
    debug::dump_graph_tensor(g.graph, "enc.conv2.out", "encoder.conv2");
    debug::dump_graph_tensor(g.graph, "enc.pos_emb", "encoder.pos_emb");
    debug::dump_graph_tensor(g.graph, "enc.embed.out", "encoder.embed");
    char name[64], stage[64];
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        debug::dump_tensor(name, g.block_outputs[i], stage);
    }
    debug::dump_graph_tensor(g.graph, "enc.final", "encoder.final");
}

} // namespace

velora_status run_whisper_encoder_on_window(WhisperSession &s, const WhisperModel &m, const float *mel, int n_mels,
                                            int n_frames, bool dump, int &t_enc) {
    if (!graph_exec::ensure_compute_ctx(s, k_ctx_encoder)) {
        log_msg(VELORA_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    PerfScope build(s.perf, perf_enc_build);
    WhisperEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n_frames, s.enc_flash);
    if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
    const int n_state = static_cast<int>(g.output->ne[0]);
    const int frames = static_cast<int>(g.output->ne[1]);
    // The tensor is reused while its shape stays the same and set up again when the state width or
    // frame count changes.
    if (s.enc_out.tensor == nullptr || s.enc_out.n_state != n_state || s.enc_out.n_frames != frames) {
        if (!decode::enc_out_init(s.enc_out, m.plan.primary, n_state, frames, k_family)) {
            log_msg(VELORA_LOG_ERROR, "whisper run: enc_out_init failed");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    ggml_tensor *dst = ggml_view_2d(s.graph_ctx, s.enc_out.tensor, n_state, frames, s.enc_out.tensor->nb[1], 0);
    ggml_set_name(dst, "enc_out.view");
    ggml_tensor *copy = ggml_cpy(s.graph_ctx, g.output, dst);
    ggml_set_name(copy, "enc_out.store");
    // The encoder output lives in scheduler memory that later graphs may overwrite. Expanding the
    // copy makes it part of this graph, because nothing else depends on it.
    ggml_build_forward_expand(g.graph, copy);
    build.stop();

    if (!graph_exec::ensure_scheduler(s, m.plan, k_family)) return VELORA_ERR_BACKEND;
    {
        PerfScope alloc(s.perf, perf_enc_alloc);
        if (!graph_exec::alloc_graph(s, g.graph, k_family, 1)) {
            log_msg(VELORA_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    // Has to follow allocation, since mel_in has no memory before that. For 80 mels and 3000
    // frames this uploads 80 * 3000 * 4 = 960000 bytes.
    ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
    {
        PerfScope compute(s.perf, perf_enc_compute);
        const ggml_status st = graph_exec::compute_graph(s, g.graph);
        if (st != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(st));
            return VELORA_ERR_BACKEND;
        }
    }
    if (dump) dump_encoder_taps(g);
    t_enc = frames;
    s.last_t_enc = frames;
    return VELORA_OK;
}

} // namespace whisper
} // namespace velora
