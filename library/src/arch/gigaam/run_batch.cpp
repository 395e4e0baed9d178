// The gigaam batch hook: conformer utterances that each fit one encoder window are encoded in one
// zero-padded batch with masks and decoded one by one; everything else goes utterance by utterance.
#include <algorithm>
#include <numeric>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "batch.h"
#include "common/session/batch_each.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace gigaam {
namespace {

// 4 MiB for the context in which the batch graph is built.
constexpr uint64_t k_compute_ctx_bytes = 4194304;
// Mel frames of the longest input that one encoder window of 625 frames takes.
constexpr int k_single_window_mel = 2501;

// The fallback for whatever the padded batch does not take. Each item goes through run from its
// raw samples, so features already computed for the batch are computed again.
velora_status run_batch_per_utterance(GigaamSession &s, const float *const *pcm, const int *n, int count,
                                      const velora_run_params *params) {
    return run_each_utterance(s, pcm, n, count,
                              [&](const float *item, int samples) { return run(&s, item, samples, params); });
}

// Per-stage masks of the subsampling: 1.0 for the first min(valid, length) entries of each item.
void fill_stage_mask(ggml_tensor *t, const std::vector<int32_t> &valid) {
    // A null tensor means the graph was built without this mask.
    if (t == nullptr) return;
    const int64_t len = t->ne[0];
    std::vector<float> v(static_cast<size_t>(len * t->ne[2]), 0.0f);
    for (size_t i = 0; i < valid.size(); ++i)
        std::fill_n(v.begin() + static_cast<int64_t>(i) * len, std::min<int64_t>(valid[i], len), 1.0f);
    graph_exec::set_input_f32(t, v);
}

// Takes at least one mel, each with at least one frame, and M as the longest frame count. The
// session's mel and encoder buffers are reused for the whole batch.
velora_status run_batch_encode(GigaamSession &s, const GigaamModel &m, const std::vector<std::vector<float>> &mels,
                               const std::vector<int32_t> &n_mel, int M, int64_t frontend_us) {
    const int count = static_cast<int>(mels.size());
    // When all items have M frames there is no padding to hide, so the graph is built without
    // masks and none are filled.
    const bool padded = std::any_of(n_mel.begin(), n_mel.end(), [&](int32_t v) { return v != M; });
    pack_pad_channel_major(s.mel, mels, n_mel, m.hparams.frontend.num_mels, M);
    if (!graph_exec::new_compute_ctx(s, k_compute_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "gigaam: compute context allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    EncoderBuild b = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, M, m.backend_name.c_str(), count, padded);
    if (!b.usable()) return VELORA_ERR_GGUF_LOAD;
    // Inputs can be written only after this call has given the graph's tensors their memory.
    velora_status st = alloc_encoder_graph(s, m, b.graph);
    if (st != VELORA_OK) return st;
    graph_exec::set_input_f32(b.mel_in, s.mel);
    const int width = static_cast<int>(b.encoded->ne[0]), Tm = static_cast<int>(b.encoded->ne[1]);
    if (width < 1 || Tm < 1) return VELORA_ERR_GGUF_LOAD;
    // Without padding the loop below does not run, and each item keeps the full Tm frames.
    std::vector<int32_t> lengths(static_cast<size_t>(count), Tm), s1(lengths.size()), s2(lengths.size());
    for (int i = 0; i < count && padded; ++i) {
        const size_t k = static_cast<size_t>(i);
        lengths[k] = std::min(encoder_frames(n_mel[k]), Tm);
        // Each halving of the time axis rounds up, so s1 is n_mel / 2 and s2 is n_mel / 4, both
        // rounded up. An item of 801 mel frames has 401 valid entries after the first stage and
        // 201 after the second.
        s1[k] = (n_mel[k] - 1) / 2 + 1;
        s2[k] = (n_mel[k] - 1) / 4 + 1;
    }
    if (padded) {
        fill_keypad_mask(b.attn_pad_mask, lengths, Tm, count);
        fill_valid_frame_mask(b.conv_pad_mask, lengths, Tm, count);
        fill_stage_mask(b.mask_s1, s1);
        fill_stage_mask(b.mask_s2, s2);
    }
    // All items share the positions 0 to Tm - 1, since each starts at the first frame and padding
    // only follows.
    if (b.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(Tm));
        std::iota(pos.begin(), pos.end(), 0);
        graph_exec::set_input_i32(b.positions, pos);
    }
    const int64_t t0 = now_us();
    if (compute_sched_graph(s.sched, b.graph, s.n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return VELORA_ERR_BACKEND;
    }
    s.encode_us = us_since(t0);
    s.enc_out = b.expand;
    // Items lie Tm frames apart whatever their own length. The decoder gets the item's own length,
    // so it stops before the padded frames.
    const int64_t stride = static_cast<int64_t>(Tm) * width;
    graph_exec::read_f32(b.encoded, 0, stride * count, s.enc);
    return decode_batch_slices(&s, count, s.enc.data(), stride, s.encode_us, frontend_us,
                               [&](int32_t i, const float *slice) {
                                   return decode_and_populate(s, m, slice, lengths[static_cast<size_t>(i)], width, i);
                               });
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *n, int count,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n == nullptr || count < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    GigaamSession &s = static_cast<GigaamSession &>(*base);
    const GigaamModel &m = static_cast<const GigaamModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    // The zapformer takes this route before any shared feature work is done.
    if (m.hparams.zapformer()) return run_batch_per_utterance(s, pcm, n, count, params);
    // The padded batch carries no language; a language the model cannot take is refused per item.
    if (language_slot(m, params) < 0) return run_batch_per_utterance(s, pcm, n, count, params);
    // Threads go to separate items first and what is left over to each item. Eight threads and 3
    // items give W = 3 with 2 threads each; 20 items give W = 8 with one each.
    const int R = s.n_threads < 1 ? default_n_threads(8) : s.n_threads;
    const int W = std::max(1, std::min(R, count)), per_item = std::max(1, R / W);
    std::vector<std::vector<float>> mels(static_cast<size_t>(count));
    std::vector<int32_t> n_mel(static_cast<size_t>(count), 0);
    const int64_t t_fe = now_us();
    // Each call writes only the entries of its own index in mels and n_mel, so the workers need no
    // lock.
    const bool all = parallel_for_all(count, W, [&](int i) {
        if (pcm[i] == nullptr || n[i] < 1) return false;
        int frames = 0;
        if (m.mel.compute(pcm[i], n[i], mels[static_cast<size_t>(i)], frames, per_item) != VELORA_OK || frames < 1)
            return false;
        n_mel[static_cast<size_t>(i)] = frames;
        return true;
    });
    const int64_t frontend_us = us_since(t_fe);
    // One bad item rules out the shared batch. The per-utterance route then lets run give each
    // item a status of its own.
    if (!all) return run_batch_per_utterance(s, pcm, n, count, params);
    const int M = *std::max_element(n_mel.begin(), n_mel.end());
    // The longest item decides for the batch: if it fits one window, so do the shorter ones. The
    // plan test is the one run uses to choose between a single pass and windows.
    if (M < k_single_window_mel || plan_windows(encoder_frames(M), m.hparams.max_downsampling).size() <= 2)
        return run_batch_encode(s, m, mels, n_mel, M, frontend_us);
    return run_batch_per_utterance(s, pcm, n, count, params);
}

} // namespace gigaam
} // namespace velora
