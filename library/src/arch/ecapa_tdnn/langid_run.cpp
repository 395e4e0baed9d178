// The language-id operations: a clip's log-mel, the host inputs of its graph, one computation and
// one raw score per label.
#include <algorithm>

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/langid_session.h"
#include "common/audio/mel_layout.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace ecapa_tdnn {
namespace {

// 4 x 2^20 = 4,194,304 bytes, the size langid_run requests for the context build_graph fills; a
// larger graph has to fit in it too.
constexpr uint64_t k_compute_ctx_bytes = uint64_t{4} << 20;
constexpr int k_alloc_site = 131;

// The abort callback's answer; a true answer marks the session aborted.
bool abort_polled(Session &s) {
    // Without a callback the answer is false. The flag is only ever set here; langid_run clears it
    // at the start of a run, so it tells how the latest run ended.
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = true;
    return true;
}

const Model *model_of(const velora_langid_session *s) {
    // Comparing the address of the family's hook table is what makes the downcast valid: a model
    // of another family yields null, like a missing session or model.
    return s != nullptr && s->model != nullptr && s->model->arch == &arch ? static_cast<const Model *>(s->model)
                                                                          : nullptr;
}

// The front end's band-major log-mel of the clip, and its frame-major copy.
velora_status compute_features(Session &s, const Model &m, const float *pcm, int n, int threads, int32_t &frames) {
    // The time kept in frontend_us covers the mel computation and the transposition below, and is
    // left unchanged when the front end fails.
    const int64_t t0 = now_us();
    int32_t mels = 0;
    const int32_t fst = m.mel->compute(pcm, static_cast<size_t>(n), s.mel, mels, frames, threads, 0);
    if (fst != 0) {
        const velora_status st = m.mel->run_status(fst, static_cast<size_t>(n));
        log_msg(VELORA_LOG_ERROR, "%s run: MelFrontend::compute failed (%s)", k_family, velora_status_string(st));
        return st;
    }
    // Afterwards band b of frame t lies at t * mels + b, the layout build_blk0_im2col relies on to
    // copy a whole frame with one contiguous read.
    band_to_frame_major(s.mel.data(), frames, mels, frames, s.mel_frames);
    s.frontend_us = us_since(t0);
    if (debug::enabled()) {
        const int64_t shape[] = {frames, mels};
        debug::dump_host_f32("fe.mel", s.mel_frames.data(), static_cast<int64_t>(s.mel_frames.size()), shape, 2,
                             "frontend");
    }
    return VELORA_OK;
}

void dump_outputs(const EcapaGraph &g) {
    struct Dump {
        const char *name;
        const ggml_tensor *t;
        const char *stage;
    } const dumps[] = {
        {"enc.blk.0.out", g.blk0_out, "encoder"},
        {"enc.blk.1.tdnn1.out", g.blk1_tdnn1, "encoder"},
        {"enc.blk.1.res2.out", g.blk1_res2, "encoder"},
        {"enc.blk.1.se.out", g.blk1_se, "encoder"},
        {"enc.blk.1.out", g.block_out[0], "encoder"},
        {"enc.blk.2.out", g.block_out[1], "encoder"},
        {"enc.blk.3.out", g.block_out[2], "encoder"},
        {"enc.mfa.out", g.mfa_out, "encoder"},
        {"enc.asp.attn_logits", g.attn_logits, "encoder"},
        {"enc.asp.out", g.pooled, "encoder"},
        {"enc.emb", g.embedding, "encoder"},
        {"cls.hidden", g.hidden, "classifier"},
        {"cls.logits_raw", g.logits, "classifier"},
    };
    // Some tensors are built only while dumping, so a null entry is skipped.
    for (const Dump &d : dumps)
        if (d.t != nullptr) debug::dump_tensor(d.name, d.t, d.stage);
}

} // namespace

// The empty table is static because a reference is returned; for a model of this family the
// reference is into the model and lasts no longer than it.
const LangidLabels &langid_labels(const velora_model *model) {
    static const LangidLabels k_none;
    return model != nullptr && model->arch == &arch ? static_cast<const Model *>(model)->labels : k_none;
}

velora_langid_session *langid_new_session() { return new Session(); }

// Unfolds the first convolution into rows, so that it can be computed as a matrix product. With 80
// mels, kernel 5 and dilation 1, a row has 400 values rounded up to 416 columns, and the last 16
// stay zero. The caller must have checked n_frames > pad(0).
void build_blk0_im2col(const HParams &hp, const std::vector<float> &mel_frames, int32_t n_frames,
                       std::vector<float> &out) {
    const int64_t cols = hp.im2col_cols(), mels = hp.num_mels, taps = hp.kernel_sizes[0];
    const int64_t frames = n_frames, d = hp.dilations[0], pad = hp.pad(0);
    // The buffer is reused between clips, so every element is reset: the copies below never reach
    // the alignment columns, which would otherwise keep values of an earlier clip.
    out.assign(static_cast<size_t>(std::max<int64_t>(frames, 0) * cols), 0.0f);
    if (frames <= 0 || taps <= 0) return;
    for (int64_t t = 0; t < frames; ++t)
        for (int64_t j = 0; j < taps; ++j) {
            // With 10 frames and pad 2, row 0 tap 0 gives -2, which folds to 2; row 9 tap 4 gives
            // 11, which folds to 20 - 2 - 11 = 7. Each end is folded once, which is enough only
            // while pad < frames; a shorter clip could still index outside mel_frames.
            int64_t src = t - pad + j * d;
            if (src < 0) src = -src;
            if (src >= frames) src = 2 * frames - 2 - src;
            std::copy_n(&mel_frames[static_cast<size_t>(src * mels)], mels,
                        &out[static_cast<size_t>(t * cols + j * mels)]);
        }
}

// The edge frames are not repeated by the padding: 5 frames with pad 2 give 2, 1, 0, 1, 2, 3, 4,
// 3, 2, which is 5 + 2 x 2 = 9 indices.
void reflect_indices(int64_t frames, int64_t pad, std::vector<int32_t> &out) {
    out.clear();
    out.reserve(static_cast<size_t>(frames + 2 * pad));
    for (int64_t i = pad; i >= 1; --i)
        out.push_back(static_cast<int32_t>(i));
    for (int64_t i = 0; i < frames; ++i)
        out.push_back(static_cast<int32_t>(i));
    // The last index pushed is frames - 1 - pad, which is non-negative only when pad < frames.
    for (int64_t i = 0; i < pad; ++i)
        out.push_back(static_cast<int32_t>(frames - 2 - i));
}

velora_status prepare_clip(Session &s, const Model &m, const float *pcm, int n, int threads, int32_t &frames) {
    const velora_status st = compute_features(s, m, pcm, n, threads, frames);
    if (st != VELORA_OK) return st;
    // The mel computation can take a while, so the callback is asked again before the graph inputs
    // are built.
    if (abort_polled(s)) return VELORA_ERR_ABORTED;
    const HParams &hp = m.hparams;
    // Runs before any row or index is built, because both helpers fold only once. A stage with
    // kernel 3 and dilation 4 pads 4 frames, so a clip of 4 frames is refused and one of 5 passes.
    for (int stage = 0; stage <= k_se_res2_blocks; ++stage) {
        if (frames > hp.pad(stage)) continue;
        log_msg(VELORA_LOG_ERROR, "%s run: T=%d is too short for reflect padding %lld", k_family, frames,
                static_cast<long long>(hp.pad(stage)));
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    build_blk0_im2col(hp, s.mel_frames, frames, s.blk0_im2col);
    // Block b is stage b + 1 of the per-stage arrays, stage 0 being the first TDNN layer.
    for (int b = 0; b < k_se_res2_blocks; ++b)
        reflect_indices(frames, hp.pad(b + 1), s.reflect_idx[b]);
    return VELORA_OK;
}

// Must follow the graph's allocation, since the input tensors have no memory before it.
void upload_inputs(const EcapaGraph &g, const Session &s) {
    graph_exec::set_input_f32(g.mel_im2col, s.blk0_im2col);
    for (int b = 0; b < k_se_res2_blocks; ++b)
        graph_exec::set_input_i32(g.reflect_idx[b], s.reflect_idx[b]);
    // The ids are simply 0 to 7, the same for every clip, but they are written on each run because
    // the graph and its memory are new each time.
    std::vector<int32_t> chunk_ids(k_res2_scale);
    for (int i = 0; i < k_res2_scale; ++i)
        chunk_ids[static_cast<size_t>(i)] = i;
    graph_exec::set_input_i32(g.chunk_ids, chunk_ids);
}

// A null pcm is refused even when n is 0, while an empty clip with a valid pointer goes on to the
// front end, whose status decides. The scores are assigned only after a successful computation, so
// the caller's vector is unchanged on an error.
velora_status langid_run(velora_langid_session *base, const float *pcm, int n, std::vector<float> &scores) {
    const Model *model = model_of(base);
    if (model == nullptr || !model->mel || pcm == nullptr || n < 0) return VELORA_ERR_INVALID_ARGUMENT;
    Session &s = static_cast<Session &>(*base);
    const Model &m = *model;
    // Cleared before the first poll, so that an abort of an earlier run does not carry over into
    // this one.
    s.aborted = false;
    if (abort_polled(s)) return VELORA_ERR_ABORTED;
    debug::init();
    const int threads = s.n_threads > 0 ? s.n_threads : default_n_threads(8);
    int32_t frames = 0;
    velora_status st = prepare_clip(s, m, pcm, n, threads, frames);
    if (st != VELORA_OK) return st;

    const int64_t t0 = now_us();
    if (!graph_exec::new_compute_ctx(s, k_compute_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "%s run: compute context allocation failed", k_family);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    const EcapaGraph g = build_graph(s.graph_ctx, m, frames);
    // Made on the first run over the session's own backends (from the devices of the model's plan), and kept.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, k_family, k_graph_size)) {
        log_msg(VELORA_LOG_ERROR, "%s run: scheduler allocation failed", k_family);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Drops the previous run's assignments; the scheduler is kept between runs while the graph is
    // rebuilt, and it has to be reset before another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_family, k_alloc_site, frames)) {
        log_msg(VELORA_LOG_ERROR, "%s run: graph allocation failed", k_family);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    upload_inputs(g, s);
    // A session without a thread count of its own computes on the governor's.
    const ggml_status cs = compute_sched_graph(s.sched, g.graph, s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s run: graph compute failed (%d)", k_family, static_cast<int>(cs));
        return VELORA_ERR_BACKEND;
    }
    // Counts from t0, so building, allocating and uploading the graph are included, not just the
    // computation.
    s.encode_us = us_since(t0);
    // Sized from the label count, which also sets the bytes read: 100 labels read 400 bytes. The
    // graph's score tensor must hold at least that many floats.
    scores.assign(static_cast<size_t>(m.hparams.n_classes), 0.0f);
    ggml_backend_tensor_get(g.scores, scores.data(), 0, scores.size() * sizeof(float));
    // The tensors are read while their graph is still allocated, so this has to stay ahead of the
    // next scheduler reset.
    if (debug::enabled()) dump_outputs(g);
    return VELORA_OK;
}

} // namespace ecapa_tdnn
} // namespace velora
