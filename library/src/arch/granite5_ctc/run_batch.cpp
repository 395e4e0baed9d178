// The granite5_ctc batch hook: the front ends in parallel, one zero-padded encoder pass with per-item
// lengths, and each item's own frames decoded. A front end that fails, an item too short for the
// subsampling blocks or a batched encoder that fails sends every item through the single run.
#include <algorithm>

#include "arch/granite5_ctc/encode.h"
#include "arch/granite5_ctc/encoder_input.h"
#include "arch/granite5_ctc/run.h"
#include "batch.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace granite5_ctc {

namespace {

velora_status run_serially(Granite5CtcSession &s, const float *const *pcm, const int *n_samples, int n,
                           const velora_run_params *params) {
    return run_batch_serial(&s, pcm, n_samples, n,
                            [&](const float *p, int count) { return run(&s, p, count, params); });
}

// The padded pass over features that all succeeded: its status, 0 after the items were decoded.
velora_status encode_padded(Granite5CtcSession &s, const Granite5CtcModel &m,
                            const std::vector<std::vector<float>> &features, const std::vector<int32_t> &t_enc,
                            const int *n_samples, int64_t frontend_us) {
    const Granite5CtcHParams &hp = m.hparams;
    const int n = static_cast<int>(features.size());
    const int32_t t_max = *std::max_element(t_enc.begin(), t_enc.end());
    const size_t slot = static_cast<size_t>(t_max) * static_cast<size_t>(hp.input_dim);
    s.input.assign(slot * static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i)
        std::copy(features[static_cast<size_t>(i)].begin(), features[static_cast<size_t>(i)].end(),
                  s.input.begin() + static_cast<std::ptrdiff_t>(slot * static_cast<size_t>(i)));
    EncoderBuild b;
    if (velora_status st = run_encoder(s, m, t_max, t_enc, b)) return st;
    const int64_t stride = int64_t{hp.output_dim} * b.T_out;
    graph_exec::read_f32(b.logits, 0, stride * n, s.logits);
    return decode_batch_slices(
        &s, n, s.logits.data(), stride, s.encode_us, frontend_us, [&](int32_t i, const float *slice) {
            const int frames = std::min(b.T_out, b.out_lengths[static_cast<size_t>(i)]);
            decode_and_populate(s, m, slice, frames, hp.output_dim, duration_ms(hp, n_samples[i]), i);
            return VELORA_OK;
        });
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || !runnable(base))
        return VELORA_ERR_INVALID_ARGUMENT;
    Granite5CtcSession &s = static_cast<Granite5CtcSession &>(*base);
    const Granite5CtcModel &m = static_cast<const Granite5CtcModel &>(*s.model);
    debug::init();
    const int threads = s.n_threads < 1 ? default_n_threads(8) : s.n_threads;
    const int workers = std::max(1, std::min(threads, n));
    const int per_worker = std::max(1, threads / workers);
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int32_t> t_enc(static_cast<size_t>(n), 0);
    const int64_t t0 = now_us();
    const bool all = parallel_for_all(n, workers, [&](int i) {
        if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
        int32_t t = 0;
        if (compute_encoder_input(*m.mel, m.hparams, pcm[i], n_samples[i], per_worker, features[static_cast<size_t>(i)],
                                  t) != VELORA_OK)
            return false;
        t_enc[static_cast<size_t>(i)] = t;
        // An item the subsampling collapses fails alone, as its single run does, not as an empty slot.
        return t > 0 && frames_after_subsampling(m.hparams, t) > 0;
    });
    const int64_t frontend_us = us_since(t0);
    if (all) {
        const velora_status st = encode_padded(s, m, features, t_enc, n_samples, frontend_us);
        if (st == VELORA_OK || st == VELORA_ERR_ABORTED) return st;
        s.result_sets.clear();
    }
    return run_serially(s, pcm, n_samples, n, params);
}

} // namespace granite5_ctc
} // namespace velora
