// The canary_qwen batch hook: every clip encoded on its own, then one batched prefill and the batched
// step loop over all prompts; serial runs without flash attention, for one clip or while dumping.
#include <algorithm>
#include <vector>

#include "arch/canary_qwen/run_parts.h"
#include "batch.h"
#include "common/llm/batched.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_batch = "canary_qwen run_batch";

struct Clip {
    char ok = 0;
    velora_status status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
};

// The mel of every clip in parallel (one thread each); a clip without samples keeps no frames.
int64_t compute_mels(const CanaryQwenModel &m, const float *const *pcm, const int *counts, int threads,
                     std::vector<Clip> &clips) {
    const int64_t t0 = now_us();
    parallel_for_all(static_cast<int>(clips.size()), threads, [&](int i) {
        Clip &c = clips[static_cast<size_t>(i)];
        if (pcm[i] != nullptr && counts[i] > 0) (void)compute_mel(m, pcm[i], counts[i], 1, c.mel, c.frames, true);
        return true;
    });
    return us_since(t0);
}

// Encodes each clip with frames and builds its prompt within the context N: 0, or 13 on abort.
velora_status encode_clips(CanaryQwenSession &s, const CanaryQwenModel &m, int32_t N, std::vector<Clip> &clips,
                           int64_t &enc_us) {
    for (size_t i = 0; i < clips.size(); ++i) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Clip &c = clips[i];
        if (c.frames < 1) continue;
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
        if (encode_audio(s, m, c.mel, c.frames, c.audio, c.n_audio, us, true) != VELORA_OK) continue;
        enc_us += us;
        c.prompt = build_prompt(m, c.n_audio);
        const int32_t L = static_cast<int32_t>(c.prompt.size());
        if (int64_t{N} < int64_t{L} + k_generation_reserve) {
            log_msg(VELORA_LOG_ERROR,
                    "%s: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within "
                    "the %d-token context (need %d). Shorten the audio (see velora_capabilities.max_audio_ms) or "
                    "split it.",
                    k_batch, static_cast<int>(i), c.n_audio, L - c.n_audio, N, L + k_generation_reserve);
            c.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        c.ok = 1;
    }
    return VELORA_OK;
}

velora_status decode_clips(CanaryQwenSession &s, const CanaryQwenModel &m, const std::vector<Clip> &clips, int32_t N,
                           llm::BatchedDecode &out, std::vector<char> &active) {
    const CanaryQwenHParams &hp = m.hparams;
    int32_t t_max = 0, a_max = 1;
    std::vector<llm::SplicedPrompt> prompts(clips.size());
    active.assign(clips.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        const Clip &c = clips[i];
        if (!c.ok) continue;
        active[i] = 1;
        t_max = std::max(t_max, static_cast<int32_t>(c.prompt.size()));
        a_max = std::max(a_max, c.n_audio);
        prompts[i].ids = c.prompt.data();
        prompts[i].n_tokens = static_cast<int32_t>(c.prompt.size());
        prompts[i].rows = c.audio.data();
        prompts[i].rows_at = static_cast<int32_t>(m.prompt_prefix_ids.size());
        prompts[i].n_rows = c.n_audio;
    }
    llm::BatchedDecodeConfig cfg;
    cfg.budget = llm::audio_generation_budget(m.lm_context.ms_per_audio_token, a_max, N - t_max);
    cfg.n_kv = llm::kv_length_for(int64_t{t_max} + cfg.budget, N);
    cfg.eos = hp.eos_token_id;
    cfg.backend = m.plan.primary;
    cfg.shape = {hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    cfg.prefill_ctx_bytes = static_cast<uint64_t>(k_ctx_prefill_mib) << 20;
    cfg.step_ctx_bytes = static_cast<uint64_t>(k_ctx_step_mib) << 20;
    cfg.family = "canary_qwen";
    cfg.run_caller = k_batch;
    cfg.prefill_caller = "canary_qwen prefill(batched)";
    cfg.step_caller = "canary_qwen step(batched)";
    return llm::decode_batched(s, decoder_view(m.weights, hp), prompts, active, cfg, out);
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || counts == nullptr || n < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<CanaryQwenSession &>(*base);
    const auto &m = static_cast<const CanaryQwenModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled())
        return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });

    const int32_t N = llm::effective_context(s.n_ctx, m.hparams.dec_max_positions);
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    std::vector<Clip> clips(static_cast<size_t>(n));
    const int64_t fe_us = compute_mels(m, pcm, counts, threads, clips);
    int64_t enc_us = 0;
    if (velora_status st = encode_clips(s, m, N, clips, enc_us)) {
        s.aborted = true;
        return st;
    }
    const bool any = std::any_of(clips.begin(), clips.end(), [](const Clip &c) { return c.ok != 0; });
    llm::BatchedDecode d;
    std::vector<char> active(clips.size(), 0);
    if (any)
        if (velora_status st = decode_clips(s, m, clips, N, d, active)) return st;

    const int64_t k = std::max<int64_t>(1, std::count(active.begin(), active.end(), 1));
    for (size_t i = 0; i < clips.size(); ++i) {
        velora_session::ResultSet r;
        if (active[i]) {
            shape_result(m, d.tokens[i], counts[i], r);
            r.status = llm::batched_stop_status(d.reasons[i]);
            if (r.status != VELORA_OK) s.truncated = true;
            r.frontend_us = fe_us / k;
            r.encode_us = enc_us / k;
            r.decode_us = d.stats.elapsed_us / k;
        } else {
            r.status = clips[i].status;
        }
        s.result_sets.push_back(r);
    }
    return VELORA_OK;
}

} // namespace canary_qwen
} // namespace velora
