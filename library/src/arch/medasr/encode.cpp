// The steps of an encoder pass that the single and the batched run share: graph and scheduler, the
// rotary-range warning, and the CTC decode into the session's result.
#include <numeric>

#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"
#include "common/ctc/ctc_greedy.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "result_builder.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace medasr {
namespace {

constexpr uint64_t k_compute_ctx_bytes = 4194304;
// The tokenizer's control pieces of medasr vocabularies: chosen like any class, never emitted.
const std::vector<int32_t> k_silent_ids = {1, 2, 3};

} // namespace

void decode_ctc_greedy(const float *logits, int V, int T_enc, int blank, std::vector<int> &ids,
                       std::vector<int> &frames) {
    ids.clear();
    frames.clear();
    ctc::GreedyOptions o;
    o.blank = blank;
    o.log_softmax = false;
    o.confidences = false;
    o.dropped = k_silent_ids;
    std::vector<ctc::Emission> out;
    // Without the log-softmax the rows are only read.
    ctc::greedy_collapse(const_cast<float *>(logits), T_enc, V, o, out);
    for (const ctc::Emission &e : out) {
        ids.push_back(e.token);
        frames.push_back(e.frame);
    }
}

velora_status prepare_encoder(MedAsrSession &s, const MedAsrModel &m, int n_mel, int batch, bool padded,
                              const char *caller, EncoderBuild &b) {
    s.logits_out = nullptr;
    if (!graph_exec::new_compute_ctx(s, k_compute_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR,
                "%s: compute context allocation failed — out of memory. Split long audio into "
                "shorter segments (see velora_capabilities.max_audio_ms).",
                caller);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    b = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n_mel, m.backend_name.c_str(), batch, padded);
    if (!b.usable() || b.positions == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (s.sched == nullptr && !graph_exec::ensure_session_scheduler(s, m.plan, "medasr", k_encoder_graph_nodes)) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_backend_sched_new failed", caller);
        return VELORA_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "medasr", 1, -1)) {
        log_msg(VELORA_LOG_ERROR,
                "%s: encoder graph allocation failed — out of memory. Split long audio into shorter "
                "segments (see velora_capabilities.max_audio_ms).",
                caller);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Both runs compute on the session's thread count.
    configure_sched_n_threads(s.sched, s.n_threads);
    graph_exec::set_input_f32(b.mel_in, s.mel);
    std::vector<int32_t> pos(static_cast<size_t>(b.positions->ne[0]));
    std::iota(pos.begin(), pos.end(), 0);
    graph_exec::set_input_i32(b.positions, pos);
    return VELORA_OK;
}

void warn_beyond_rope_range(const MedAsrModel &m, int t_enc, int item) {
    const MedAsrHParams &hp = m.hparams;
    if (t_enc <= hp.max_pos_emb) return;
    const double seconds = static_cast<double>(t_enc) * static_cast<double>(medasr_ms_per_encoder_frame(hp)) / 1000.0;
    if (item < 0)
        log_msg(VELORA_LOG_WARNING,
                "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                "trained on; transcription may be degraded past this point. See velora_capabilities.max_audio_ms.",
                seconds, t_enc, hp.max_pos_emb);
    else
        log_msg(VELORA_LOG_WARNING,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                "model was trained on; transcription may be degraded past this point. See "
                "velora_capabilities.max_audio_ms.",
                item, seconds, t_enc, hp.max_pos_emb);
}

void populate_result(MedAsrSession &s, const MedAsrModel &m, const float *logits, int t_enc, int samples) {
    const int64_t t0 = now_us();
    std::vector<int> ids, frames;
    decode_ctc_greedy(logits, m.hparams.vocab_size, t_enc, m.hparams.blank_id, ids, frames);
    velora_session::ResultSet &r = s.result;
    r.tokens.clear();
    s.decode_us = us_since(t0);
    // All blank: a successful run that holds no result (see ctc_greedy.h).
    if (ids.empty()) return;
    // The frame length of the file's geometry: 40 ms at a 160-sample hop and two stride-2 convolutions.
    fill_frame_timed_result(r, m.vocab, ids, frames, medasr_ms_per_encoder_frame(m.hparams));
    clamp_result_times(r, samples_to_ms(samples));
    s.decode_us = us_since(t0);
}

} // namespace medasr
} // namespace velora
