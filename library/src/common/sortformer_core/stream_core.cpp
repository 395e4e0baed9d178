// The chunk loop of the diarization core.
#include "common/sortformer_core/stream_core.h"

#include <algorithm>
#include <cmath>

#include "common/fastconformer/encoder_graph.h"
#include "common/fastconformer/encoder_inputs.h"
#include "common/sortformer_core/graphs.h"
#include "debug_dump.h"
#include "ggml.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace sortformer {
namespace {

// Runs diarization over mel frames one chunk at a time. Each pass picks a mel window, pre-encodes
// it, runs the speaker cache, the FIFO and the new rows through the inference graph, and gives the
// predictions to streaming_update_sync. The memories, the position and the reusable buffers live
// in DiarStreamScratch, so diar_stream_advance can be called again as more frames arrive. The
// scratch must be reset to the encoder width before the first advance. The position moves only
// after a chunk succeeds.
constexpr size_t k_chunk_ctx_bytes = 32u << 20;

// The chunk's window, bin-major, out of either view layout.
void copy_window(const DiarMelView &v, const ChunkWindow &cw, std::vector<float> &out) {
    // `held` is the row length of a bin-major view, which may hold more frames than the window;
    // the output rows are exactly `frames` long.
    const int64_t frames = cw.stop - cw.start, held = v.end_frame - v.first_frame;
    out.resize(static_cast<size_t>(frames) * static_cast<size_t>(v.n_mels));
    for (int32_t m = 0; m < v.n_mels; ++m)
        for (int64_t t = 0; t < frames; ++t) {
            // Window positions are absolute, the view's data is not. With first_frame 90 and a
            // window starting at 96, t = 0 reads frame 6: element 6 * n_mels + m in a frame-major
            // view, m * held + 6 in a bin-major one. The caller has checked that the window lies
            // inside the view.
            const int64_t f = cw.start + t - v.first_frame;
            out[static_cast<size_t>(m * frames + t)] = v.frame_major ? v.data[f * v.n_mels + m] : v.data[m * held + f];
        }
}

// Frees the previous chunk's context, which invalidates every tensor pointer from it. One context
// serves both graphs of a chunk, so this runs in pre_encode and must not be repeated before infer.
velora_status new_chunk_context(DiarStreamScratch &s) {
    if (s.ctx != nullptr) ggml_free(s.ctx);
    // With no_alloc the context holds only tensor and graph records; the tensor data is allocated
    // through the scheduler.
    ggml_init_params ip = {k_chunk_ctx_bytes, nullptr, /*no_alloc=*/true};
    s.ctx = ggml_init(ip);
    return s.ctx != nullptr ? VELORA_OK : VELORA_ERR_OUT_OF_MEMORY;
}

// The chunk's pre-encode output into chunk_emb; T_c rows of E.
velora_status pre_encode(DiarStreamScratch &s, const fastconformer::EncoderHParams &enc,
                         const fastconformer::EncoderWeights &enc_w, const char *backend_name,
                         ggml_backend_sched_t sched, int32_t n_threads, const DiarMelView &view, const ChunkWindow &cw,
                         int32_t &frames_out) {
    if (velora_status st = new_chunk_context(s)) return st;
    const int frames = static_cast<int>(cw.stop - cw.start);
    PreEncodeGraph g = build_chunk_pre_encode(s.ctx, enc, enc_w, frames, backend_name);
    if (g.output == nullptr || g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    // Resetting drops the allocations of the graph that ran before, so its results must already
    // have been copied out.
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, g.graph, "sortformer", 1, frames)) return VELORA_ERR_OUT_OF_MEMORY;
    copy_window(view, cw, s.chunk_mel);
    // Inputs can be written only after allocation, as the tensors have no data before it. The byte
    // count comes from the tensor, so chunk_mel must hold at least frames * n_mels floats; the
    // n_mels check in diar_stream_advance ensures the match.
    ggml_backend_tensor_set(g.mel_in, s.chunk_mel.data(), 0, ggml_nbytes(g.mel_in));
    if (compute_sched_graph(sched, g.graph, n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
        return VELORA_ERR_BACKEND;
    }
    frames_out = static_cast<int32_t>(g.output->ne[1]);
    s.chunk_emb.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.chunk_emb.data(), 0, ggml_nbytes(g.output));
    return VELORA_OK;
}

// preds = the head over [speaker cache | FIFO | chunk rows], T rows of S.
velora_status infer(DiarStreamScratch &s, const SortformerHParams &hp, const fastconformer::EncoderHParams &enc,
                    const fastconformer::EncoderWeights &enc_w, const SortformerWeights &w, const char *backend_name,
                    ggml_backend_sched_t sched, int32_t n_threads, int32_t chunk_frames, int32_t &total_out) {
    const int32_t E = enc.d_model;
    const SortformerStreamState &st = s.state;
    // The frame counts in the state must agree with the lengths of its vectors, since T sizes the
    // graph input while the vectors fill it. For example 100 cache, 40 FIFO and 14 chunk frames
    // give T = 154 and 154 * E floats.
    const int32_t T = st.spkcache_frames + st.fifo_frames + chunk_frames;
    s.concat.clear();
    s.concat.reserve(static_cast<size_t>(T) * E);
    s.concat.insert(s.concat.end(), st.spkcache.begin(), st.spkcache.end());
    s.concat.insert(s.concat.end(), st.fifo.begin(), st.fifo.end());
    s.concat.insert(s.concat.end(), s.chunk_emb.begin(),
                    s.chunk_emb.begin() + static_cast<std::ptrdiff_t>(chunk_frames) * E);
    InferGraph g = build_infer_graph(s.ctx, hp, enc, enc_w, w, T, backend_name);
    if (g.preds == nullptr || g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    // Discards the pre-encoder's allocations; its output is already in chunk_emb.
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, g.graph, "sortformer", 2, T)) return VELORA_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.concat_in, s.concat.data(), 0, ggml_nbytes(g.concat_in));
    // Two of T frames can be from -(T - 1) to T - 1 apart, which makes 2T - 1 distances: 5 for T =
    // 3. T changes as the memories fill, so the table is filled again for each chunk.
    fastconformer::fill_pos_table(s.pos_emb, s.inv_freq, E, 2 * T - 1, T - 1);
    ggml_backend_tensor_set(g.pos_emb, s.pos_emb.data(), 0, ggml_nbytes(g.pos_emb));
    if (compute_sched_graph(sched, g.graph, n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "sortformer streaming: infer compute failed");
        return VELORA_ERR_BACKEND;
    }
    s.preds.resize(static_cast<size_t>(ggml_nelements(g.preds)));
    ggml_backend_tensor_get(g.preds, s.preds.data(), 0, ggml_nbytes(g.preds));
    total_out = T;
    return VELORA_OK;
}

} // namespace

DiarStreamScratch::~DiarStreamScratch() {
    if (ctx != nullptr) ggml_free(ctx);
}

// Clears the state with any pending predictions, so rows still wanted must be taken first. The
// work buffers keep their old contents, which each chunk overwrites. A negative width counts as 0
// and does not become a huge size.
void DiarStreamScratch::reset(int32_t width) {
    state = SortformerStreamState{};
    state.mean_silence_emb.assign(static_cast<size_t>(std::max(width, 0)), 0.0f);
    mel_pos = 0;
    chunk_index = 0;
}

bool next_chunk_window(const SortformerStreamParams &p, int32_t sub, int64_t pos, int32_t chunk_index, int64_t end,
                       int64_t view_end, ChunkWindow &out) {
    const int64_t chunk = static_cast<int64_t>(p.chunk_len) * sub;
    out = ChunkWindow{};
    // Open end: a chunk waits until its whole right context is there. With sub 8, chunk_len 6, lc
    // 1, rc 7 and pos 48, the window is [40, 152) and the next position 96; a view ending at 151
    // yields false.
    if (end < 0) {
        const int64_t stop = pos + chunk + static_cast<int64_t>(p.rc) * sub;
        if (view_end < stop) return false;
        out.start = std::max<int64_t>(pos - static_cast<int64_t>(p.lc) * sub, 0);
        out.stop = stop;
        // Rounds the left context to the nearest encoder frame: 8 mel frames give (8 + 4) / 8 = 1,
        // and the first chunk, clamped at 0, gives 0.
        out.lc_frames = static_cast<int32_t>((pos - out.start + sub / 2) / sub);
        out.rc_frames = p.rc;
        out.next_pos = pos + chunk;
        return true;
    }
    if (pos >= end) return false;
    if (p.first_chunk_mel_frames <= 0) {
        // Known end: chunk and right context shrink to what is left. With the same settings, pos
        // 96 and end 150, the chunk stops at 144, 6 mel frames remain on the right and count as (6
        // + 7) / 8 = 1 encoder frame. The next call takes [136, 150) and the one after returns
        // false.
        const int64_t left = std::min<int64_t>(pos, static_cast<int64_t>(p.lc) * sub);
        const int64_t c = std::min(pos + chunk, end);
        const int64_t right = std::min<int64_t>(static_cast<int64_t>(p.rc) * sub, end - c);
        out.start = pos - left;
        out.stop = c + right;
        out.lc_frames = static_cast<int32_t>((left + sub / 2) / sub);
        out.rc_frames = static_cast<int32_t>((right + sub - 1) / sub);
        out.next_pos = c;
        return true;
    }
    if (chunk_index == 0) {
        out.start = 0;
        out.stop = std::min<int64_t>(p.first_chunk_mel_frames, end);
    } else {
        // Later windows reach back over mel frames already consumed; the flag tells the caller to
        // drop the encoder rows that overlap produces. The first chunk has nothing before it and
        // drops nothing.
        out.start = std::max<int64_t>(pos - p.mel_cache_frames, 0);
        out.stop = std::min(pos + chunk, end);
        out.drop_pre_encoded = true;
    }
    out.next_pos = out.stop;
    return true;
}

velora_status diar_stream_advance(DiarStreamScratch &s, const SortformerHParams &hp,
                                  const fastconformer::EncoderHParams &enc, const fastconformer::EncoderWeights &enc_w,
                                  const SortformerWeights &w, const char *backend_name, ggml_backend_sched_t sched,
                                  int32_t n_threads, const SortformerStreamParams &p, const DiarMelView &view,
                                  int64_t end, SessionCore *core) {
    const int32_t sub = hp.subsampling_factor, E = enc.d_model, S = hp.max_speakers;
    if (sub < 1 || sched == nullptr || p.chunk_len < 1) return VELORA_ERR_INVALID_ARGUMENT;
    const bool aligned = p.first_chunk_mel_frames > 0;
    // The cache-aligned windows exist only for a known end and carry no left or right context.
    if (aligned && (end == -1 || p.lc != 0 || p.rc != 0)) return VELORA_ERR_INVALID_ARGUMENT;
    // An empty view may have null data: the call then finds no chunk to run and returns VELORA_OK.
    const bool holds_frames = view.end_frame > view.first_frame;
    if ((holds_frames && view.data == nullptr) || view.n_mels != enc.frontend.num_mels ||
        s.state.mean_silence_emb.size() != static_cast<size_t>(E))
        return VELORA_ERR_INVALID_ARGUMENT;
    for (;;) {
        ChunkWindow cw;
        if (!next_chunk_window(p, sub, s.mel_pos, s.chunk_index, end, view.end_frame, cw)) return VELORA_OK;
        if (core != nullptr && core->abort_requested()) return VELORA_ERR_ABORTED;
        // A caller that discards old frames must keep those before mel_pos that the next window
        // reaches back to, or the call is refused here.
        if (cw.start < view.first_frame || cw.stop > view.end_frame || cw.stop <= cw.start)
            return VELORA_ERR_INVALID_ARGUMENT;
        debug::push_name_prefix("stream.chunk");
        int32_t chunk_frames = 0, total = 0;
        velora_status st = pre_encode(s, enc, enc_w, backend_name, sched, n_threads, view, cw, chunk_frames);
        bool produces = st == VELORA_OK;
        if (produces && cw.drop_pre_encoded) {
            // A chunk with nothing beyond the overlap adds no predictions, yet the position still
            // moves past it below.
            if (chunk_frames <= p.drop_pre_encoded) {
                produces = false;
            } else if (p.drop_pre_encoded > 0) {
                s.chunk_emb.erase(s.chunk_emb.begin(),
                                  s.chunk_emb.begin() + static_cast<std::ptrdiff_t>(p.drop_pre_encoded) * E);
                chunk_frames -= p.drop_pre_encoded;
            }
        }
        if (produces) st = infer(s, hp, enc, enc_w, w, backend_name, sched, n_threads, chunk_frames, total);
        // Must run before the error return so that the name prefix is popped on failure too.
        debug::pop_name_prefix();
        if (st != VELORA_OK) return st;
        if (produces)
            streaming_update_sync(s.state, p, S, E, s.chunk_emb.data(), chunk_frames, s.preds.data(), total,
                                  cw.lc_frames, cw.rc_frames);
        // Reached only on success: after a failure or an abort mel_pos still points at the chunk
        // that was not finished, and the memories have not taken it in.
        s.chunk_index += 1;
        s.mel_pos = cw.next_pos;
    }
}

velora_status run_diar_streaming_core(DiarStreamScratch &s, const SortformerHParams &hp,
                                      const fastconformer::EncoderHParams &enc,
                                      const fastconformer::EncoderWeights &enc_w, const SortformerWeights &w,
                                      const char *backend_name, ggml_backend_sched_t sched, int32_t n_threads,
                                      const SortformerStreamParams &p, const float *mel, int32_t n_mels,
                                      int32_t n_frames, SessionCore *core) {
    if (hp.subsampling_factor < 1 || mel == nullptr || sched == nullptr || p.chunk_len < 1)
        return VELORA_ERR_INVALID_ARGUMENT;
    // Has to precede the advance, which refuses a silence mean that is not enc.d_model long.
    s.reset(enc.d_model);
    DiarMelView view;
    view.data = mel;
    view.n_mels = n_mels;
    view.first_frame = 0;
    view.end_frame = n_frames;
    view.frame_major = false;
    // Passing n_frames as the end lets the last chunk be shorter than chunk_len. Zero frames give
    // VELORA_OK and no rows.
    return diar_stream_advance(s, hp, enc, enc_w, w, backend_name, sched, n_threads, p, view, n_frames, core);
}

} // namespace sortformer
} // namespace velora
