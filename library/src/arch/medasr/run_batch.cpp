// The medasr batch hook: the front ends in parallel, one zero-padded encoder graph with key-padding
// and frame masks when the lengths differ, and each item's own frames decoded. A front end that fails
// sends every item through the single run.
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"
#include "batch.h"
#include "common/session/batch_each.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace medasr {
namespace {

// Each item goes through run in full, front end included, so the mel frames already computed for
// the batch are not reused.
velora_status run_items_singly(MedAsrSession &s, const float *const *pcm, const int *samples, int n,
                               const velora_run_params *params) {
    return run_each_utterance(s, pcm, samples, n,
                              [&](const float *item, int count) { return run(&s, item, count, params); });
}

void dump_item_outputs(MedAsrSession &s, const EncoderBuild &b, int n, int t_enc, int hidden) {
    if (!debug::enabled() || b.out_norm == nullptr) return;
    const int64_t per_item = static_cast<int64_t>(t_enc) * hidden;
    // One read fetches all items. They lie one after another with t_enc rows each, so item i
    // starts at per_item * i, and a shorter item's dump includes its padding rows.
    graph_exec::read_f32(b.out_norm, 0, per_item * n, s.enc_out);
    for (int i = 0; i < n; ++i) {
        const std::string name = "dec.enc_out.b" + std::to_string(i);
        const int64_t shape[2] = {t_enc, hidden};
        debug::dump_host_f32(name.c_str(), s.enc_out.data() + per_item * i, per_item, shape, 2, "decoder.enc_out");
    }
}

// Encodes all items in one graph as long as the longest. VELORA_ERR_AUDIO_TOO_SHORT serves as a
// signal to run_batch, which answers it by running the items singly; it is returned before a graph
// is built.
velora_status encode_padded(MedAsrSession &s, const MedAsrModel &m, const std::vector<std::vector<float>> &mels,
                            const std::vector<int> &frames, const int *samples, int64_t frontend_us) {
    const MedAsrHParams &hp = m.hparams;
    const int n = static_cast<int>(mels.size()), M = hp.fe.num_mels;
    const int t_max = *std::max_element(frames.begin(), frames.end());
    // Items of equal length need no padding, so the graph is then built without masks and the fill
    // step below is skipped.
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int t) { return t != t_max; });
    std::vector<int32_t> t_enc(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        t_enc[static_cast<size_t>(i)] = encoder_frames(hp, frames[static_cast<size_t>(i)]);
    // An item too short for the subsampling has nothing to encode: the items go one by one.
    if (*std::min_element(t_enc.begin(), t_enc.end()) < 1) return VELORA_ERR_AUDIO_TOO_SHORT;
    const size_t stride = static_cast<size_t>(t_max) * static_cast<size_t>(M);
    // The zero fill is the padding itself, since the copies below write only real frames. With
    // t_max 100 and 128 mels the stride is 12800: item 2 starts at 25600, and if it has 60 frames
    // it fills 7680 values and leaves 5120 zeros.
    s.mel.assign(stride * static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i)
        std::copy(mels[static_cast<size_t>(i)].begin(), mels[static_cast<size_t>(i)].end(),
                  s.mel.begin() + static_cast<int64_t>(stride) * i);

    EncoderBuild b;
    velora_status st = prepare_encoder(s, m, t_max, n, padded, "medasr run_batch", b);
    if (st != VELORA_OK) return st;
    // The encoder length of the padded graph, shared by the whole batch, while t_enc holds each
    // item's own length.
    const int T = static_cast<int>(b.positions->ne[0]);
    for (int i = 0; i < n; ++i)
        warn_beyond_rope_range(m, t_enc[static_cast<size_t>(i)], i);
    // Must match the `padded` passed to prepare_encoder. The masks are written after the graph is
    // allocated and before it is computed, and mark which of the T frames of each item are real.
    if (padded) {
        fill_keypad_mask(b.attn_pad_mask, t_enc, T, n);
        fill_valid_frame_mask(b.conv_pad_mask, t_enc, T, n);
    }
    const int64_t t0 = now_us();
    if (compute_sched_graph(s.sched, b.graph, s.n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "medasr run_batch: graph_compute failed");
        return VELORA_ERR_BACKEND;
    }
    s.encode_us = us_since(t0);
    dump_item_outputs(s, b, n, T, hp.hidden);
    s.logits_out = b.logits_raw;
    if (b.logits_raw->ne[0] != hp.vocab_size || b.logits_raw->ne[1] < 1) return VELORA_ERR_GGUF_LOAD;
    // Slices are spaced by the padded length T, but populate_result gets the item's own t_enc, so
    // rows that come from padding are never decoded. With T 25 and t_enc 15, the last 10 rows of
    // the slice are ignored.
    const int64_t item_stride = static_cast<int64_t>(T) * hp.vocab_size;
    graph_exec::read_f32(b.logits_raw, 0, item_stride * n, s.logits);
    return decode_batch_slices(&s, n, s.logits.data(), item_stride, s.encode_us, frontend_us,
                               [&](int32_t i, const float *slice) {
                                   populate_result(s, m, slice, t_enc[static_cast<size_t>(i)], samples[i]);
                                   return VELORA_OK;
                               });
}

} // namespace

// Tries the shared graph first and falls back to single runs when a front end fails or an item is
// too short to encode. Other failures of the shared graph are returned as they are, without a
// retry.
velora_status run_batch(velora_session *base, const float *const *pcm, const int *samples, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || samples == nullptr || n < 1 || base->model == nullptr ||
        base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    MedAsrSession &s = static_cast<MedAsrSession &>(*base);
    const MedAsrModel &m = static_cast<const MedAsrModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    std::vector<std::vector<float>> mels(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0);
    const int64_t t_fe = now_us();
    const int workers = s.n_threads < 1 ? default_n_threads(8) : s.n_threads;
    // Workers run at the same time, so each one writes only to its own index in `mels` and
    // `frames`, both sized beforehand, and leaves the session's buffers alone.
    const bool all = parallel_for_all(n, workers, [&](int i) {
        if (pcm[i] == nullptr || samples[i] < 1) return false;
        int t = 0;
        // The front end gets a single thread here because the items themselves are already spread
        // over the workers.
        if (compute_mel(m, pcm[i], samples[i], 1, mels[static_cast<size_t>(i)], t) != VELORA_OK || t < 1) return false;
        frames[static_cast<size_t>(i)] = t;
        return true;
    });
    const int64_t frontend_us = us_since(t_fe);
    // Covers null and empty items too: the single run rejects those with its own status, while the
    // other items can still be transcribed.
    if (!all) return run_items_singly(s, pcm, samples, n, params);
    const velora_status st = encode_padded(s, m, mels, frames, samples, frontend_us);
    if (st == VELORA_ERR_AUDIO_TOO_SHORT) return run_items_singly(s, pcm, samples, n, params);
    return st;
}

} // namespace medasr
} // namespace velora
