// The sensevoice batch hook: every front end in parallel, then one padded encoder pass decoded slab
// by slab, or each utterance on its own when some front end failed.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"
#include "batch.h"
#include "debug_dump.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace sensevoice {
namespace {

// Utterance k's T_k frames at the start of its slab of Tmax frames, zeros after.
void pack_features(const std::vector<std::vector<float>> &items, const std::vector<int> &frames, int t_max,
                   int64_t width, std::vector<float> &out) {
    // Sized for the longest utterance and zeroed, so the tail of a shorter slab needs no further
    // step. With t_max = 80, utterance 1 starts at float 80 * width whatever the length of
    // utterance 0.
    out.assign(items.size() * static_cast<size_t>(t_max) * static_cast<size_t>(width), 0.0f);
    for (size_t k = 0; k < items.size(); ++k) {
        const size_t n = static_cast<size_t>(frames[k]) * static_cast<size_t>(width);
        std::copy_n(items[k].begin(), std::min(n, items[k].size()),
                    out.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(t_max) * width));
    }
}

// Runs the utterances one after another through run(). Only an abort is passed on as the status of
// the call; another failure status is turned into success here.
velora_status run_each(SenseVoiceSession &s, const float *const *pcm, const int *n_samples, int n,
                       const velora_run_params *params) {
    const velora_status st = run_batch_serial(
        &s, pcm, n_samples, n, [&](const float *item, int count) { return run(&s, item, count, params); });
    return st == VELORA_ERR_ABORTED ? st : VELORA_OK;
}

} // namespace

// Shares one encoder pass among n utterances by padding them to the longest. The front ends run
// first, since the pass needs every frame count, and one that fails sends the whole batch to
// run_each.
velora_status run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<SenseVoiceSession &>(*base);
    const auto &m = static_cast<const SenseVoiceModel &>(*s.model);
    if (m.plan.backends.empty() || !m.frontend) return VELORA_ERR_INVALID_ARGUMENT;
    const SenseVoiceHParams &hp = m.hparams;
    debug::init();

    // Both vectors get their full size before the parallel part, and each task writes only to slot
    // i, so the tasks need no lock.
    std::vector<std::vector<float>> features(static_cast<size_t>(n));
    std::vector<int> frames(static_cast<size_t>(n), 0);
    const int64_t t0 = now_us();
    const bool all_ok = parallel_for_all(n, s.n_threads, [&](int i) {
        if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
        frames[static_cast<size_t>(i)] =
            m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), features[static_cast<size_t>(i)]);
        return frames[static_cast<size_t>(i)] > 0;
    });
    const int64_t frontend_us = us_since(t0);
    // The features computed so far are dropped, because run() computes its own. It also gives its
    // own length warning, which is why the loop below comes after this branch.
    if (!all_ok) return run_each(s, pcm, n_samples, n, params);

    const int t_max = *std::max_element(frames.begin(), frames.end());
    // When all lengths are equal there is nothing to mask, and encode_features gets a null pointer
    // instead of the lengths.
    const bool padded = std::any_of(frames.begin(), frames.end(), [&](int t) { return t != t_max; });
    for (int i = 0; i < n; ++i)
        warn_long_audio(duration_ms(hp, n_samples[i]), i);
    pack_features(features, frames, t_max, m.frontend->params().out_dim, s.features);
    // Lengths in encoder rows, not frames. For 50 and 80 frames they are 54 and 84, while each
    // slab has 84 rows.
    std::vector<int32_t> lengths(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        lengths[static_cast<size_t>(i)] = frames[static_cast<size_t>(i)] + k_prefix_rows;
    if (velora_status st = encode_features(s, m, t_max, n, padded ? &lengths : nullptr, params, "sensevoice run_batch"))
        return st;

    const int V = hp.vocab_size;
    // The distance between slabs counts padded rows, so it uses t_max and not the utterance's own
    // length. The product is formed in 64 bits, since rows times vocabulary can grow large.
    const int64_t stride = int64_t{t_max + k_prefix_rows} * V;
    const char *language = params != nullptr ? params->language : nullptr;
    return decode_batch_slices(
        &s, n, s.log_probs.data(), stride, s.encode_us, frontend_us, [&](int32_t k, const float *slab) {
            // Only the utterance's own rows are decoded; those after them in the slab come from
            // padding and could add tokens.
            const int32_t rows = lengths[static_cast<size_t>(k)];
            if (debug::enabled()) {
                const std::string name = "ctc.log_probs.b" + std::to_string(k);
                const int64_t shape[2] = {rows, V};
                debug::dump_host_f32(name.c_str(), slab, int64_t{rows} * V, shape, 2, "ctc.log_probs");
            }
            decode_and_populate(&s, &m, params, slab, rows, V, language, n_samples[static_cast<size_t>(k)]);
            return VELORA_OK;
        });
}

} // namespace sensevoice
} // namespace velora
