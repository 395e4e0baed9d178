/*
 * Runs one encoder pass, from the session's input vector to logits held in a graph tensor.
 * run_encoder builds the graph in a new compute context, has the scheduler allocate it, and only
 * then lets upload_inputs fill the input tensors and starts the computation. stage_lengths repeats
 * the halving done while the graph was planned, so the uploaded masks match each frame rate. The
 * tensors in `out` belong to the session's compute context and must be read before the next run
 * replaces it.
 */
#include "arch/granite5_ctc/encode.h"

#include "common/granite_conformer/encoder.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace granite5_ctc {
namespace {

constexpr uint64_t k_compute_ctx_bytes = 0x1000000;
constexpr size_t k_sched_nodes = 16384;
constexpr int k_alloc_site = 305;

void upload_inputs(const Granite5CtcSession &s, const Granite5CtcHParams &hp, int32_t T_enc,
                   const std::vector<int32_t> &lengths, const EncoderBuild &b) {
    graph_exec::set_input_f32(b.input, s.input);
    graph_exec::set_input_i32(b.pos_rows, granite_conformer::precompute_pos_rows(hp.context_size, hp.max_pos_emb));
    for (const AttnStage &st : b.stages) {
        const std::vector<int32_t> len = stage_lengths(T_enc, st.T_s, b.B, lengths);
        graph_exec::set_input_f32(st.pad_mask, precompute_pad_mask(hp.context_size, st.T_s, len));
        // The vector is value-initialised, so it holds zeros, one for each element of the padding
        // tensor.
        if (st.zero_pad != nullptr)
            graph_exec::set_input_f32(st.zero_pad,
                                      std::vector<float>(static_cast<size_t>(ggml_nelements(st.zero_pad))));
        if (st.frame_mask != nullptr) graph_exec::set_input_f32(st.frame_mask, precompute_frame_mask(st.T_s, len));
    }
}

} // namespace

// With T_enc = 100, T_s = 25 and lengths {100, 61}, two halvings give {50, 30} and then {25, 15}.
// Rounding down at each step must stay the same as in plan_stages, or the masks would disagree
// with the graph.
std::vector<int32_t> stage_lengths(int32_t T_enc, int32_t T_s, int32_t B, const std::vector<int32_t> &lengths) {
    if (lengths.empty()) return std::vector<int32_t>(static_cast<size_t>(std::max(B, 1)), T_s);
    std::vector<int32_t> len = lengths;
    for (int32_t t = T_enc; t > T_s && t >= 2; t /= 2)
        for (int32_t &v : len)
            v /= 2;
    return len;
}

velora_status run_encoder(Granite5CtcSession &s, const Granite5CtcModel &m, int32_t T_enc,
                          const std::vector<int32_t> &lengths, EncoderBuild &out) {
    if (!graph_exec::new_compute_ctx(s, k_compute_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: compute context allocation failed — out of memory. Split long audio "
                                  "into shorter segments, or use a smaller batch.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // A refused build comes back with a null graph, so this is checked before the scheduler is
    // touched.
    out = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, T_enc, lengths);
    if (out.graph == nullptr || out.enc_out == nullptr || out.logits == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::ensure_session_scheduler(s, m.plan, "granite5_ctc", k_sched_nodes)) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    // Drops the allocation of the previous graph, which must happen before a new graph is
    // allocated on the same scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, out.graph, "granite5_ctc", k_alloc_site, -1)) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio "
                                  "into shorter segments, or use a smaller batch.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Input tensors have no memory until the graph is allocated, so the upload cannot move above
    // that step.
    upload_inputs(s, m.hparams, T_enc, lengths, out);
    const int64_t t0 = now_us();
    if (compute_sched_graph(s.sched, out.graph, s.n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: graph_compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Covers the computation only, not graph building, allocation or upload.
    s.encode_us = us_since(t0);
    if (debug::enabled())
        for (const auto &[name, tensor] : out.taps)
            debug::dump_tensor(name.c_str(), tensor, "encoder");
    return VELORA_OK;
}

} // namespace granite5_ctc
} // namespace velora
