/*
 * Runs one encoder pass from host mel values to host output rows, and holds the two length rules
 * that a caller can apply beforehand. The pass goes through the session in a fixed order: compute
 * context, build callback, scheduler, allocation, inputs, compute, read-back. Each step uses what
 * the earlier ones left in the session or the graph. The first failure returns at once, and the
 * output rows and their count are written only at the end of a successful pass.
 */
#include "common/fastconformer/encoder_run.h"

#include "common/fastconformer/encoder_inputs.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace fastconformer {

int predict_encoder_frames(int n, int f) {
    if (n <= 0 || f <= 0) return 0;
    if (f == 1) return n;
    if ((f & (f - 1)) == 0) {
        int k = 0;
        while ((1 << k) < f)
            ++k;
        // n is at least 1 here, so the shift rounds n / f up: for f = 8, k is 3, n = 800 gives
        // (799 >> 3) + 1 = 100 and n = 801 gives 101.
        return ((n - 1) >> k) + 1;
    }
    return n / f;
}

bool encoder_too_long(int32_t t, int32_t pos_emb_max_len, int64_t max_audio_ms, const char *tag, int clip) {
    // The limit itself still passes: with a limit of 5000, 5000 frames are accepted and 5001
    // refused. max_audio_ms only feeds the message and has no part in the decision.
    if (pos_emb_max_len <= 0 || t <= pos_emb_max_len) return false;
    const double max_s = static_cast<double>(max_audio_ms) / 1000.0;
    if (clip >= 0)
        log_msg(VELORA_LOG_ERROR,
                "%s: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "velora_capabilities.max_audio_ms.",
                tag, clip, t, pos_emb_max_len, max_s);
    else
        log_msg(VELORA_LOG_ERROR,
                "%s: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "velora_capabilities.max_audio_ms.",
                tag, t, pos_emb_max_len, max_s);
    return true;
}

velora_status run_encoder_to_host(SessionCore &s, const BackendPlan &plan, const EncoderRunSetup &setup,
                                  const std::function<EncoderRunIO(ggml_context *ctx)> &build,
                                  const std::vector<float> &mel, std::vector<float> &pos_table,
                                  std::vector<float> &inv_freq, const std::function<void(ggml_cgraph *)> &dump,
                                  std::vector<float> &out, int32_t &T) {
    if (!graph_exec::new_compute_ctx(s, setup.ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "%s: %s — out of memory.", setup.tag, setup.context_what);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    const EncoderRunIO g = build(s.graph_ctx);
    // A build refuses by leaving one of these three null. pos_emb is not tested, since a graph
    // without a position table is valid.
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::ensure_scheduler(s, plan, setup.family)) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_backend_sched_new failed", setup.tag);
        return VELORA_ERR_BACKEND;
    }
    if (!graph_exec::alloc_graph(s, g.graph, setup.family, 1)) {
        log_msg(VELORA_LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", setup.tag);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Inputs are written only after allocation, because until then the graph's tensors have no
    // memory to copy into.
    graph_exec::set_input_f32(g.mel_in, mel);
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_emb != nullptr) {
        fill_pos_table(pos_table, inv_freq, setup.d_model, g.geometry.n_pos, g.geometry.centre);
        graph_exec::set_input_f32(g.pos_emb, pos_table);
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        // Filled anew on every run: the host copy is not held beside the graph's while it runs.
        std::vector<float>().swap(pos_table);
    }
    const int64_t start = now_us();
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    // Added before the status is tested, so the time of a failed compute counts too.
    s.encode_us += us_since(start);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: %s (%d)", setup.tag, setup.compute_what, static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    if (dump) dump(g.graph);
    if (g.output->ne[0] < 1 || g.output->ne[1] < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: encoder output has degenerate shape [%d, %d]", setup.tag,
                static_cast<int>(g.output->ne[0]), static_cast<int>(g.output->ne[1]));
        return VELORA_ERR_GGUF_LOAD;
    }
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), out);
    // The output is (width, T), so ne[1] is the row count and out holds width * T floats, row
    // after row.
    T = static_cast<int32_t>(g.output->ne[1]);
    return VELORA_OK;
}

} // namespace fastconformer
} // namespace velora
