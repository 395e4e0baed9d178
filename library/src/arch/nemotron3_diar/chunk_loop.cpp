// The chunk loop: windows of chunk_len encoder frames with right context over the utterance's mel
// rows, one step graph per chunk, the memories updated and the chunk's output rows kept.
#include <algorithm>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/nemotron3_session.h"
#include "arch/nemotron3_diar/speaker_cache.h"
#include "arch/nemotron3_diar/step_graph.h"
#include "common/sortformer_core/stream_core.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace nemotron3_diar {
namespace {

bool encoder_dump_on(const Utterance &u) {
    return u.chunks_done == 0 && debug::enabled() && env_set("VELORA_NEMOTRON3_DIAR_ENCODER_DUMP");
}

void fill_inputs(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, const Utterance &u,
                 const sortformer::ChunkWindow &cw, const StepGraph &g, int32_t t_enc) {
    const Nemotron3DiarHParams &hp = m.hparams;
    const int64_t row = static_cast<int64_t>(hp.num_mels);
    const int64_t width = row * hp.subsampling_factor;
    s.stacked.assign(static_cast<size_t>(width * t_enc), 0.0f);
    const int64_t from = (cw.start - u.mel_base_frame) * row, count = (cw.stop - cw.start) * row;
    std::copy_n(u.mel_buf.begin() + from, count, s.stacked.begin());
    graph_exec::set_input_f32(g.mel_in, s.stacked);
    const diar::SpeakerCacheState &c = u.state.cache;
    if (g.prev_in != nullptr) {
        s.prev_in.assign(c.spkcache.begin(), c.spkcache.end());
        s.prev_in.insert(s.prev_in.end(), c.fifo.begin(), c.fifo.end());
        graph_exec::set_input_f32(g.prev_in, s.prev_in);
    }
    s.positions.resize(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < s.positions.size(); ++i)
        s.positions[i] = static_cast<int32_t>(i);
    graph_exec::set_input_i32(g.positions, s.positions);
}

// The frame-rate predictions: the mean of each encoder frame's U upsampled rows.
std::vector<float> frame_predictions(const std::vector<float> &up, int32_t t_total, int32_t U, int32_t S) {
    std::vector<float> out(static_cast<size_t>(t_total) * S);
    for (int32_t t = 0; t < t_total; ++t)
        for (int32_t k = 0; k < S; ++k) {
            float sum = 0.0f;
            for (int32_t r = 0; r < U; ++r)
                sum += up[(static_cast<size_t>(t) * U + r) * S + k];
            out[static_cast<size_t>(t) * S + k] = sum / static_cast<float>(U);
        }
    return out;
}

velora_status run_chunk(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, Utterance &u,
                        const sortformer::ChunkWindow &cw) {
    const Nemotron3DiarHParams &hp = m.hparams;
    const int32_t X = hp.subsampling_factor, U = hp.upsample_factor, S = hp.max_speakers, D = hp.d_model;
    const int32_t lc = cw.lc_frames, rc = cw.rc_frames;
    const int32_t t_enc = static_cast<int32_t>((cw.stop - cw.start + X - 1) / X);
    const int32_t n = t_enc - lc - rc;
    const int32_t p = u.state.cache.spkcache_frames + u.state.cache.fifo_frames, t_total = p + t_enc;
    const bool dump = encoder_dump_on(u);
    StepGraph g;
    if (velora_status st = build_step_graph(s, m, t_enc, p, m.flash_attn, dump, g)) return st;
    fill_inputs(s, m, u, cw, g, t_enc);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: step compute failed");
        return VELORA_ERR_BACKEND;
    }
    for (const auto &d : g.dumps)
        debug::dump_tensor(d.first.c_str(), d.second, "encoder");
    graph_exec::read_f32(g.pre, 0, static_cast<int64_t>(t_enc) * D, s.chunk_emb);
    graph_exec::read_f32(g.probs, 0, static_cast<int64_t>(t_total) * U * S, s.up_probs);
    const std::vector<float> preds = frame_predictions(s.up_probs, t_total, U, S);
    streaming_update(u.state, u.params, S, D, s.chunk_emb, t_enc, preds, lc, rc, m.sil_emb);
    if (n > 0) {
        const auto first = s.up_probs.begin() + static_cast<std::ptrdiff_t>(p + lc) * U * S;
        u.state.out_rows_pending.insert(u.state.out_rows_pending.end(), first,
                                        first + static_cast<std::ptrdiff_t>(n) * U * S);
        u.state.out_rows_total += n * U;
    }
    return VELORA_OK;
}

void trim_mel(Utterance &u, int32_t X, int32_t n_mels) {
    const int64_t keep_from = u.next_chunk_frame - static_cast<int64_t>(u.params.chunk_left_context) * X;
    if (keep_from <= u.mel_base_frame) return;
    const int64_t drop = std::min(keep_from - u.mel_base_frame, u.mel_frames - u.mel_base_frame);
    u.mel_buf.erase(u.mel_buf.begin(), u.mel_buf.begin() + static_cast<std::ptrdiff_t>(drop) * n_mels);
    u.mel_base_frame += drop;
}

} // namespace

velora_status advance_chunks(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, Utterance &u, int64_t limit) {
    const int32_t X = m.hparams.subsampling_factor;
    // A chunk without frames of its own would never move on.
    if (check_stream_params(u.params) != VELORA_OK) return VELORA_ERR_INVALID_ARGUMENT;
    const diar::SpeakerCacheParams window = cache_params(u.params);
    while (true) {
        sortformer::ChunkWindow cw;
        if (!sortformer::next_chunk_window(window, X, u.next_chunk_frame, u.chunks_done, limit, u.mel_frames, cw))
            return VELORA_OK;
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (cw.start < u.mel_base_frame || cw.stop > u.mel_frames) return VELORA_ERR_INVALID_ARGUMENT;
        if (velora_status st = run_chunk(s, m, u, cw)) return st;
        u.next_chunk_frame = cw.next_pos;
        u.chunks_done += 1;
        trim_mel(u, X, m.hparams.num_mels);
    }
}

} // namespace nemotron3_diar
} // namespace velora
