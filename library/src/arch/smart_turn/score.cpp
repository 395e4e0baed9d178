// The turn operations: a clip placed at the end of the fixed window, its whisper log-mel, one
// encoder and head computation, and the end-of-turn probability.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/smart_turn/smart_turn_model.h"
#include "arch/smart_turn/turn_session.h"
#include "common/audio/mel_layout.h"
#include "common/whisper_encoder/graph.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace smart_turn {
namespace {

// This is 8388608 bytes, the context size that compute_probability requests for the graph of one
// clip.
constexpr uint64_t k_compute_ctx_bytes = uint64_t{8} << 20;
constexpr size_t k_sched_graph_size = 4096;
constexpr int k_alloc_site = 132;

// The arch pointer identifies the family, so the downcast happens only after it matches. A null
// session, a session without a model and a model of another family all give null, which score_clip
// turns into an invalid-argument status.
const Model *model_of(const velora_turn_session *s) {
    return s != nullptr && s->model != nullptr && s->model->arch == &arch ? static_cast<const Model *>(s->model)
                                                                          : nullptr;
}

// The band-major log-mel of the window and its frame-major copy: 0, the front end's status, or
// VELORA_ERR_BACKEND for a shape the encoder cannot take.
velora_status compute_features(Session &s, const Model &m, int threads) {
    // The expected frame count is a whole division of the window by the hop: a window of 128000
    // samples with a hop of 160 wants 800 frames. The front end is given the full window, so the
    // count does not depend on the clip's length.
    const int32_t M = m.max_audio_samples, mels = m.encoder.num_mel_bins, want = M / m.frontend.hop_length;
    int32_t got_mels = 0, frames = 0;
    const int32_t fst = m.mel->compute(s.window.data(), static_cast<size_t>(M), s.mel, got_mels, frames, threads, 0);
    if (fst != 0) {
        const velora_status st = m.mel->run_status(fst, static_cast<size_t>(M));
        log_msg(VELORA_LOG_ERROR, "%s run: MelFrontend::compute failed (%s)", k_family, velora_status_string(st));
        return st;
    }
    // A shape mismatch stops here, before mel_frames is filled, because compute_probability works
    // out its frame count from the size of that buffer alone.
    if (got_mels != mels || frames != want) {
        log_msg(VELORA_LOG_ERROR, "%s run: front end gave [%d, %d], expected [%d, %d]", k_family, got_mels, frames,
                mels, want);
        return VELORA_ERR_BACKEND;
    }
    band_to_frame_major(s.mel.data(), frames, mels, frames, s.mel_frames);
    return VELORA_OK;
}

// Call this only after a successful compute, since it reads results back from the graph's tensors.
// The four early stages are looked up in the graph by name, the blocks come from the encoder's own
// list, and the head tensors come from the pointers that build_head left in the dumps record.
void dump_stages(const Session &s, const whisper_encoder::EncoderGraph &g, const HeadDumps &h, ggml_tensor *prob) {
    const int64_t shape[] = {static_cast<int64_t>(s.window.size())};
    debug::dump_host_f32("fe.window", s.window.data(), shape[0], shape, 1, "frontend");
    struct Dump {
        const char *name;
        const char *stage;
    } const stages[] = {{"enc.mel.in", "encoder.mel"},
                        {"enc.conv1.out", "encoder.conv1"},
                        {"enc.conv2.out", "encoder.conv2"},
                        {"enc.embed.out", "encoder.embed"}};
    for (const Dump &d : stages)
        debug::dump_graph_tensor(g.graph, d.name, d.stage);
    for (size_t i = 0; i < g.block_outputs.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        debug::dump_tensor(name, g.block_outputs[i], "encoder.block");
    }
    debug::dump_tensor("enc.final", g.output, "encoder.final");
    debug::dump_tensor("head.pool_weights", h.pool_weights, "head");
    debug::dump_tensor("head.pooled", h.pooled, "head");
    debug::dump_tensor("head.logit", h.logit, "head");
    debug::dump_tensor("head.prob", prob, "head");
}

// The encoder and head over the session's mel: 0, 7 or 8.
velora_status compute_probability(Session &s, const Model &m, float &probability) {
    if (!graph_exec::new_compute_ctx(s, k_compute_ctx_bytes)) return VELORA_ERR_OUT_OF_MEMORY;
    // The frame count is recovered from the buffer: 64000 values at 80 bins are 800 frames.
    const int frames = static_cast<int>(s.mel_frames.size() / static_cast<size_t>(m.encoder.num_mel_bins));
    whisper_encoder::EncoderGraphOptions opts;
    opts.log_name = "smart_turn encoder";
    const whisper_encoder::EncoderGraph g =
        whisper_encoder::build_encoder(s.graph_ctx, m.weights, m.encoder, frames, m.encoder_flash, opts);
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return VELORA_ERR_BACKEND;
    HeadDumps dumps;
    ggml_tensor *prob = build_head(s.graph_ctx, m, g.output, dumps);
    // Marking the tensor as an output keeps the allocator from reusing its memory for another node
    // before the value is read back.
    ggml_set_output(prob);
    // The intermediates must be marked before the graph is allocated. Otherwise later nodes could
    // overwrite their buffers, and the dumps would show other data.
    if (debug::enabled()) {
        for (ggml_tensor *t : {dumps.pool_weights, dumps.pooled, dumps.logit}) {
            ggml_set_output(t);
            ggml_build_forward_expand(g.graph, t);
        }
    }
    ggml_build_forward_expand(g.graph, prob);
    // Made on the first clip over the session's own backends (from the devices of the model's plan), and kept.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, k_family, k_sched_graph_size)) return VELORA_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s.sched, s.n_threads);
    // The graph is rebuilt for each clip while the scheduler is kept, so the allocation of the
    // previous graph has to be dropped before the new one is placed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_family, k_alloc_site, frames)) {
        log_msg(VELORA_LOG_ERROR, "%s run: graph allocation failed", k_family);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // The input can be written only now: allocation is what gives the tensor a buffer.
    graph_exec::set_input_f32(g.mel_in, s.mel_frames);
    // A session without a thread count of its own computes on the governor's.
    const ggml_status cs = compute_sched_graph(s.sched, g.graph, s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s run: graph compute failed (%d)", k_family, static_cast<int>(cs));
        return VELORA_ERR_BACKEND;
    }
    ggml_backend_tensor_get(prob, &probability, 0, sizeof probability);
    if (debug::enabled()) dump_stages(s, g, dumps, prob);
    return VELORA_OK;
}

} // namespace

// A null model or one of another family yields a default-constructed record rather than an error.
TurnInfo turn_info(const velora_model *model) {
    return model != nullptr && model->arch == &arch ? static_cast<const Model *>(model)->turn_info : TurnInfo{};
}

velora_turn_session *turn_new_session() { return new Session(); }

// The caller must ensure 1 <= n <= window_samples, as score_clip does, because the offset M -
// count is unsigned. With a window of 8 and a clip of 3 samples, positions 0 to 4 stay zero and
// the clip fills 5 to 7.
void prepare_window(const float *pcm, int64_t n, int32_t window_samples, bool normalize, float eps,
                    std::vector<float> &window) {
    const size_t M = static_cast<size_t>(window_samples), count = static_cast<size_t>(n);
    // The buffer is reused between clips, so assigning every value also wipes the previous clip
    // from the padding.
    window.assign(M, 0.0f);
    std::memcpy(window.data() + (M - count), pcm, count * sizeof(float));
    if (!normalize) return;
    double sum = 0.0;
    for (const float v : window)
        sum += v;
    const double mean = sum / static_cast<double>(M);
    double squares = 0.0;
    for (const float v : window)
        squares += (v - mean) * (v - mean);
    // Here eps sits under the root, so a positive value keeps the scale finite for a constant
    // window. Without eps, the window {0, 0, 0, 4} has mean 1 and variance 3, giving a scale of
    // about 0.577: the padding becomes -0.577 and the last sample 1.732.
    const double scale = 1.0 / std::sqrt(squares / static_cast<double>(M) + static_cast<double>(eps));
    for (float &v : window)
        v = static_cast<float>((v - mean) * scale);
}

// Runs the steps in a fixed order: window, features, then encoder and head. The caller's
// probability is written only when all of them succeed.
velora_status score_clip(velora_turn_session *base, const float *pcm, int64_t n, float *probability) {
    const Model *model = model_of(base);
    if (model == nullptr || !model->mel || pcm == nullptr || probability == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Session &s = static_cast<Session &>(*base);
    const Model &m = *model;
    s.aborted = false;
    debug::init();
    // This resolved count serves the front end only; the graph computation is handed the session's
    // own n_threads.
    const int threads = s.n_threads > 0 ? s.n_threads : default_n_threads(8);
    // This range check is what makes the copy in prepare_window stay inside the window.
    if (n < 1 || n > m.max_audio_samples) {
        log_msg(VELORA_LOG_ERROR, "%s: clip of %lld samples outside 1..%d", k_family, static_cast<long long>(n),
                m.max_audio_samples);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();
    prepare_window(pcm, n, m.max_audio_samples, m.waveform_normalize, m.waveform_normalize_eps, s.window);
    velora_status st = compute_features(s, m, threads);
    if (st != VELORA_OK) return st;
    s.frontend_us = us_since(t0);
    // An abort is honoured between the two phases, before the graph is built; the front-end time
    // is already recorded by then.
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const int64_t t1 = now_us();
    float p = 0.0f;
    if ((st = compute_probability(s, m, p)) != VELORA_OK) return st;
    s.encode_us = us_since(t1);
    *probability = p;
    return VELORA_OK;
}

} // namespace smart_turn
} // namespace velora
