// The canary_qwen batch hook: every clip encoded on its own, then one batched prefill and the batched
// step loop over all prompts; serial runs without flash attention, for one clip or while dumping.
#include <algorithm>
#include <vector>

#include "arch/canary_qwen/run_parts.h"
#include "batch.h"
#include "common/llm/batch_entry.h"
#include "common/llm/batch_run.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_batch = "canary_qwen run_batch";

// Per-clip state, at the same index as the input clip. The buffers live here because the batched
// prompts point into them.
struct Clip {
    // Clips start as failed, and this value remains when the front end or encoder fails. It is not
    // set to OK for a clip that gets encoded, so it must not be read as a success mark.
    velora_status status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
};

// Encodes each clip with frames and adds its prompt within the context N: 0, or 13 on abort.
velora_status encode_clips(CanaryQwenSession &s, const CanaryQwenModel &m, int32_t N, std::vector<Clip> &clips,
                           llm::BatchPrompts &prompts, int64_t &enc_us) {
    // A clip that fails is skipped and the others go on; only an abort ends the loop. The encoder
    // runs one clip at a time because all of them share the session.
    for (size_t i = 0; i < clips.size(); ++i) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Clip &c = clips[i];
        // No frames means the front end failed or produced nothing, and the initial status stands.
        if (c.frames < 1) continue;
        // The null caller silences the shared message, so that the line logged here can name the
        // utterance.
        if (check_encoder_length(m.hparams, c.frames, nullptr) != VELORA_OK) {
            log_msg(VELORA_LOG_ERROR,
                    "%s: utterance %d input too long — %d encoder frames exceed the encoder's %d "
                    "positions. Shorten the audio (see velora_capabilities.max_audio_ms) or split it.",
                    k_batch, static_cast<int>(i), encoder_frames(m.hparams, c.frames),
                    m.hparams.encoder.pos_emb_max_len);
            c.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        int64_t us = 0;
        // Encoding is quiet, and a failed clip adds nothing to enc_us.
        if (encode_audio(s, m, c.mel, c.frames, c.audio, c.n_audio, us, true) != VELORA_OK) continue;
        enc_us += us;
        c.prompt = build_prompt(m, c.n_audio);
        const int32_t L = static_cast<int32_t>(c.prompt.size());
        if (int64_t{N} < int64_t{L} + k_generation_reserve) {
            c.status =
                llm::refuse_utterance_too_long(k_batch, i, c.n_audio, L - c.n_audio, N, L + k_generation_reserve);
            continue;
        }
        // Passes pointers into c.prompt and c.audio. The clips vector is sized once up front and
        // must not be resized while prompts is in use.
        prompts.add(i,
                    {c.prompt.data(), L, c.audio.data(), static_cast<int32_t>(m.prompt_prefix_ids.size()), c.n_audio});
    }
    return VELORA_OK;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    const auto e = llm::enter_batch<CanaryQwenSession, CanaryQwenModel>(base, pcm, counts, n);
    if (e.session == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = *e.session;
    const auto &m = *e.model;
    // The serial path hands each clip to run, which does its own context check and budget.
    if (e.serial)
        return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });

    const int32_t N = llm::effective_context(s.n_ctx, m.hparams.dec_max_positions);
    std::vector<Clip> clips(static_cast<size_t>(n));
    llm::BatchTimes times;
    // Each call writes only to its own preallocated slot, so the parallel calls need no lock. They
    // use one thread each, as the parallelism is across clips. The status is dropped because
    // frames below 1 already marks a failure.
    times.frontend_us = llm::front_ends_in_parallel(s, pcm, counts, n, [&](int i) {
        Clip &c = clips[static_cast<size_t>(i)];
        (void)compute_mel(m, pcm[i], counts[i], 1, c.mel, c.frames, true);
    });
    llm::BatchPrompts prompts(clips.size());
    // Only an abort comes back as an error here, hence the aborted flag; per-clip failures stay in
    // clips.
    if (velora_status st = encode_clips(s, m, N, clips, prompts, times.encode_us)) {
        s.aborted = true;
        return st;
    }
    const CanaryQwenHParams &hp = m.hparams;
    llm::BatchedDecode d;
    // When no clip produced a prompt, decoding is skipped and d stays empty, but the results below
    // are still pushed.
    if (prompts.any()) {
        llm::BatchRun run;
        run.family = "canary_qwen";
        run.context = N;
        // One budget serves the whole batch, with its room set by the longest prompt: for N = 1000
        // and prompts of 400 and 700 tokens it is 300. The two maxima may come from different
        // clips, and the lower bound of 1 covers a batch without audio rows.
        run.budget = llm::audio_generation_budget(m.lm_context.ms_per_audio_token, std::max(prompts.longest_audio, 1),
                                                  N - prompts.longest_prompt);
        run.eos = hp.eos_token_id;
        run.backend = m.plan.primary;
        run.shape = llm::record_kv_shape(hp);
        run.prefill_ctx_bytes = static_cast<uint64_t>(k_ctx_prefill_mib) << 20;
        run.step_ctx_bytes = static_cast<uint64_t>(k_ctx_step_mib) << 20;
        // An error here fails the whole call, before any per-clip result is pushed.
        if (velora_status st = llm::decode_batch(s, decoder_view(m.weights, hp), prompts, run, d)) return st;
        times.decode_us = d.stats.elapsed_us;
    }
    // The index i is the clip's place in the input, so skipped clips report their own status and
    // decoded ones use their own sample count.
    llm::push_batch_results(
        s, prompts, d, times, [&](size_t i) { return clips[i].status; },
        [&](size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &r) {
            shape_result(m, tokens, counts[i], r);
        });
    return VELORA_OK;
}

} // namespace canary_qwen
} // namespace velora
