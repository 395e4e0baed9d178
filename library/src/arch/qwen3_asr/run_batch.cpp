// The qwen3_asr batch hook: with decoder flash, more than one utterance and no dumping, one
// subsampling pass, one encoder graph, one prefill graph and the batched step loop serve the whole
// batch; otherwise each utterance goes through the single run.
#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run_parts.h"
#include "batch.h"
#include "common/llm/batched.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace qwen3_asr {
namespace {

constexpr const char *k_batch = "qwen3_asr run_batch";

struct Utterance {
    std::vector<int32_t> tokens;
    std::vector<int32_t> prompt;
    int32_t prompt_len = 0;
    int32_t first_token = -1;
    char active = 0;
    velora_status status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    EncoderTiming timing;
    std::vector<float> embd;
    int32_t n_audio = 0;
};

velora_status run_serial(QwenAsrSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

velora_status encode_all(QwenAsrSession &s, const QwenAsrModel &m, const float *const *pcm, const int *counts,
                         std::vector<Utterance> &u, int32_t audio_budget, int64_t &fe_us, int64_t &enc_us) {
    const QwenAsrHParams &hp = m.hparams;
    const int n = static_cast<int>(u.size());
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    int64_t t0 = now_us();
    parallel_for_all(n, threads, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || counts[i] <= 0) return true;
        int32_t mels = 0;
        if (m.mel->compute(pcm[i], static_cast<size_t>(counts[i]), x.mel, mels, x.frames, 1) == 0) x.active = 1;
        return true;
    });
    fe_us += now_us() - t0;

    int32_t chunks_max = 0;
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        x.timing = compute_encoder_timing(x.frames, hp);
        if (x.timing.chunks < 1) {
            x.active = 0;
        } else if (x.timing.valid_tokens > audio_budget) {
            log_msg(VELORA_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context "
                    "with the prompt and output. See velora_capabilities.max_audio_ms.",
                    i, x.timing.valid_tokens, audio_budget);
            x.active = 0;
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
        } else {
            x.n_audio = x.timing.valid_tokens;
            chunks_max = std::max({chunks_max, x.timing.chunks, 1});
        }
    }
    if (chunks_max == 0) return VELORA_OK;
    if (reset_compute_ctx(s, 16) != VELORA_OK) return VELORA_ERR_OUT_OF_MEMORY;
    if (!graph_exec::ensure_scheduler(s, m.plan, "qwen3_asr")) return VELORA_ERR_BACKEND;

    const size_t W = 2 * static_cast<size_t>(hp.enc_n_window), Mb = static_cast<size_t>(hp.enc_num_mel_bins);
    const size_t block = W * Mb;
    std::vector<float> packed(static_cast<size_t>(n) * chunks_max * block, 0.0f), one;
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        pack_mel_chunks(x.mel.data(), hp.enc_num_mel_bins, x.frames, x.timing, one);
        std::copy(one.begin(), one.end(),
                  packed.begin() + static_cast<long>(static_cast<size_t>(i) * chunks_max * block));
    }
    std::vector<float> subsampled;
    t0 = now_us();
    if (velora_status st = run_subsample(s, m, packed, n * chunks_max, subsampled)) return st;
    enc_us += now_us() - t0;

    ggml_reset(s.graph_ctx);
    EncoderGraph g = build_encoder_graph_batched(s.graph_ctx, m.weights, hp, chunks_max, n, s.enc_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = compute_encoder(s, m, g, subsampled)) return st;
    const size_t Lk = static_cast<size_t>(g.seq_len);
    std::vector<float> mask(Lk * Lk * static_cast<size_t>(n), -INFINITY);
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        const size_t k = x.active ? static_cast<size_t>(std::max(1, x.n_audio)) : 1;
        for (size_t r = 0; r < Lk; ++r)
            std::fill_n(mask.begin() + static_cast<long>((static_cast<size_t>(i) * Lk + r) * Lk), k, 0.0f);
    }
    if (s.enc_flash)
        graph_exec::set_input_f16(g.mask, mask);
    else
        graph_exec::set_input_f32(g.mask, mask);
    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    enc_us += now_us() - t0;
    std::vector<float> all;
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), all);
    const size_t O = static_cast<size_t>(hp.enc_output_dim);
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        const auto from = all.begin() + static_cast<long>(static_cast<size_t>(i) * Lk * O);
        x.embd.assign(from, from + static_cast<long>(static_cast<size_t>(x.n_audio) * O));
    }
    return VELORA_OK;
}

// The prompts of a batch: each active utterance's prompt, the longest prompt and audio run, and where
// the audio rows start (the same for every prompt).
struct BatchPrompts {
    int32_t t_max = 0;
    int32_t a_max = 0;
    int32_t rows_at = 0;
};

// Builds every active utterance's prompt within the context N (G after the reserve); an utterance
// whose prompt leaves no room for output is failed alone. False when the system context does not
// fit an utterance: the batch then runs serially.
bool build_batch_prompts(const QwenAsrModel &m, std::vector<Utterance> &u, const std::vector<int32_t> &system_ids,
                         const std::vector<int32_t> *language_ids, int32_t N, int32_t G, BatchPrompts &out) {
    const QwenAsrHParams &hp = m.hparams;
    const int32_t L = language_ids != nullptr ? static_cast<int32_t>(language_ids->size()) : 0;
    std::vector<int64_t> audio_pos;
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance &x = u[i];
        if (!x.active) continue;
        if (std::max(0, G - L - x.n_audio) < static_cast<int32_t>(system_ids.size())) return false;
        build_prompt_tokens(hp, m.chat, x.n_audio, system_ids, language_ids, x.prompt, audio_pos);
        x.prompt_len = static_cast<int32_t>(x.prompt.size());
        out.rows_at = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
        if (int64_t{N} < int64_t{x.prompt_len} + k_min_budget) {
            log_msg(VELORA_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                    "%d-token context. See velora_capabilities.max_audio_ms.",
                    static_cast<int>(i), x.n_audio, x.prompt_len - x.n_audio, N);
            x.active = 0;
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        out.t_max = std::max(out.t_max, x.prompt_len);
        out.a_max = std::max(out.a_max, x.n_audio);
    }
    return true;
}

// What the batched decode of the active utterances gives.
struct BatchDecode {
    std::vector<char> active;
    llm::BatchedDecode decoded;
    int32_t n_kv = 0;
    double prefill_ms = 0;
};

// The batched prefill of every active prompt, then the batched step loop over one step graph.
velora_status decode_batch(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<Utterance> &u,
                           const BatchPrompts &bp, int32_t N, BatchDecode &out) {
    const QwenAsrHParams &hp = m.hparams;
    llm::BatchedDecodeConfig cfg;
    cfg.budget = generation_budget(m.lm_context.ms_per_audio_token, bp.a_max, N - bp.t_max);
    cfg.n_kv = out.n_kv = llm::kv_length_for(int64_t{bp.t_max} + cfg.budget, N);
    cfg.eos = hp.eos_token_id;
    cfg.backend = m.plan.primary;
    cfg.shape = {hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    cfg.prefill_ctx_bytes = k_ctx_batched_prefill;
    cfg.family = "qwen3_asr";
    cfg.run_caller = k_batch;
    cfg.prefill_caller = "qwen3_asr prefill(batched)";
    cfg.step_caller = "qwen3_asr step(batched)";
    const int64_t t_pre = now_us();
    std::vector<llm::SplicedPrompt> prompts(u.size());
    out.active.assign(u.size(), 0);
    for (size_t i = 0; i < u.size(); ++i) {
        out.active[i] = u[i].active;
        if (!u[i].active) continue;
        prompts[i].ids = u[i].prompt.data();
        prompts[i].n_tokens = u[i].prompt_len;
        prompts[i].rows = u[i].embd.data();
        prompts[i].rows_at = bp.rows_at;
        prompts[i].n_rows = u[i].n_audio;
    }
    const velora_status st = llm::decode_batched(s, decoder_view(m.weights, hp), prompts, out.active, cfg, out.decoded);
    out.prefill_ms = ms_since(t_pre) - out.decoded.stats.elapsed_us / 1000.0;
    return st;
}

// One result set per utterance, the batch's times shared among the decoded ones.
int32_t collect_results(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<Utterance> &u, const BatchDecode &d,
                        const int *counts, bool forced, int64_t fe_us, int64_t enc_us) {
    int32_t valid = 0;
    for (char a : d.active)
        valid += a ? 1 : 0;
    const int64_t div = std::max(valid, 1);
    for (size_t i = 0; i < u.size(); ++i) {
        velora_session::ResultSet r;
        if (d.active[i]) {
            shape_result(m, d.decoded.tokens[i], forced, counts[i], r);
            r.status = llm::batched_stop_status(d.decoded.reasons[i]);
            if (r.status != VELORA_OK) s.truncated = true;
            r.frontend_us = fe_us / div;
            r.encode_us = enc_us / div;
            r.decode_us = d.decoded.stats.elapsed_us / div;
        } else {
            r.status = u[i].status;
        }
        s.result_sets.push_back(r);
    }
    return valid;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || counts == nullptr || n < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<QwenAsrSession &>(*base);
    const auto &m = static_cast<const QwenAsrModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (!s.dec_flash || n == 1 || debug::enabled()) return run_serial(s, pcm, counts, n, params);
    const QwenAsrHParams &hp = m.hparams;

    std::vector<int32_t> language_ids;
    const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    // The language prefix fails the whole batch with its own status, as a single run would.
    if (forced)
        if (velora_status st = encode_language_prefix(m.vocab, params->language, language_ids)) return st;
    const int32_t N = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    const int32_t G = N - k_prompt_reserve, L = static_cast<int32_t>(language_ids.size());
    std::vector<int32_t> system_ids;
    if (encode_system_context(m.vocab, params, std::max(0, G - L), system_ids) != VELORA_OK)
        return run_serial(s, pcm, counts, n, params);

    const int64_t t_enc = now_us();
    std::vector<Utterance> u(static_cast<size_t>(n));
    int64_t fe_us = 0, enc_us = 0;
    if (velora_status st = encode_all(s, m, pcm, counts, u, N - L - k_prompt_reserve, fe_us, enc_us)) return st;
    const double enc_pass_ms = ms_since(t_enc);

    BatchPrompts bp;
    if (!build_batch_prompts(m, u, system_ids, forced ? &language_ids : nullptr, N, G, bp))
        return run_serial(s, pcm, counts, n, params);
    if (bp.t_max == 0) {
        for (const Utterance &x : u) {
            velora_session::ResultSet r;
            r.status = x.status;
            s.result_sets.push_back(r);
        }
        return VELORA_OK;
    }

    BatchDecode d;
    if (velora_status st = decode_batch(s, m, u, bp, N, d)) return st;
    const int32_t valid = collect_results(s, m, u, d, counts, forced, fe_us, enc_us);
    if (env::flag("VELORA_PERF_DEBUG"))
        log_msg(VELORA_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
                "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                n, valid, d.n_kv, d.decoded.stats.steps, valid, enc_pass_ms, fe_us / 1000.0, enc_us / 1000.0,
                d.prefill_ms, d.decoded.stats.elapsed_us / 1000.0,
                d.decoded.stats.steps > 0 ? d.decoded.stats.elapsed_us / 1000.0 / d.decoded.stats.steps : 0.0);
    return VELORA_OK;
}

} // namespace qwen3_asr
} // namespace velora
