// The canary run-batch hook: on backends without a batched decoder the clips run one by one through
// the run hook (with its transcript prefix); elsewhere one shared prompt without prefix, the clips' mel features are
// computed in parallel, each clip is encoded alone, and all of them decode together through the batched encoder-decoder
// step loop.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary/canary_run.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_parts.h"
#include "batch.h"
#include "common/decode/batched_cross.h"
#include "common/decode/lockstep.h"
#include "common/decode/step_decoder.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "result_builder.h"
#include "threads.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_tag = "canary run_batch";
constexpr int32_t k_initial_window = 64;

velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "canary run_batch: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

struct Clip {
    bool ok = false;
    int32_t status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> enc; // T rows of H
    int32_t T = 0;
};

struct Timing {
    int64_t mel_us = 0, enc_us = 0, decode_us = 0;
};

void compute_mels(const CanarySession &s, const CanaryModel &m, const float *const *pcm, const int *n_samples,
                  std::vector<Clip> &clips) {
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    parallel_for_all(static_cast<int>(clips.size()), threads, [&](int i) {
        Clip &c = clips[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        if (compute_mel(m, pcm[i], n_samples[i], 1, c.mel, c.frames) == VELORA_OK && c.frames >= 1) c.ok = true;
        return true;
    });
}

// Encodes every clip whose features exist; a clip that fails leaves the batch with its status.
velora_status encode_clips(CanarySession &s, const CanaryModel &m, std::vector<Clip> &clips, int32_t &t_max) {
    for (size_t i = 0; i < clips.size(); ++i) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Clip &c = clips[i];
        if (!c.ok) continue;
        if (too_long(m, c.frames, k_tag, static_cast<int>(i))) {
            c.status = VELORA_ERR_AUDIO_TOO_LONG;
            c.ok = false;
            continue;
        }
        if (encode_to_host(s, m, c.mel, c.frames, c.enc, c.T, "canary encode_one_to_host") != VELORA_OK) {
            c.ok = false;
            continue;
        }
        t_max = std::max(t_max, c.T);
    }
    return VELORA_OK;
}

velora_status project_cross_batched(CanarySession &s, const CanaryModel &m, const std::vector<Clip> &clips,
                                    int32_t t_max) {
    const int n = static_cast<int>(clips.size());
    if (!graph_exec::new_compute_ctx(s, k_ctx_batch_cross)) return oom("ggml_init for cross_kv failed");
    CanaryDecoderGraph g = build_cross_kv_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, t_max, n);
    if (g.graph == nullptr || g.encoder_out == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 7)) return oom("cross_kv graph allocation failed");
    std::vector<const std::vector<float> *> encoders;
    for (const Clip &c : clips)
        encoders.push_back(c.ok ? &c.enc : nullptr);
    graph_exec::set_input_f32(g.encoder_out, decode::pack_encoder_outputs(encoders, m.hparams.dec_d_model, t_max));
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return VELORA_ERR_BACKEND;
    s.kv.cross_ready = true;
    return VELORA_OK;
}

velora_status decode_batch(CanarySession &s, const CanaryModel &m, const std::vector<Clip> &clips, int32_t t_max,
                           const std::vector<int32_t> &prompt, std::vector<std::vector<int32_t>> &tokens,
                           std::vector<int32_t> &reasons, int32_t &kv_cap) {
    const CanaryHParams &hp = m.hparams;
    const int n = static_cast<int>(clips.size());
    const int32_t n_ctx = context_limit(s, hp);
    const int32_t prompt_len = static_cast<int32_t>(prompt.size());
    const int32_t budget = token_budget(hp, t_max, n_ctx, prompt_len);
    kv_cap = std::min(decode::power_of_two_window(k_step_window_floor, budget + prompt_len), n_ctx);
    if (!decode::kv_cache_reuse_or_init_batched(s.kv, m.plan.primary, kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n,
                                                kv_cache_type(s), k_family)) {
        log_msg(VELORA_LOG_ERROR,
                "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                "%d batch) — out of memory.",
                kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    if (velora_status st = project_cross_batched(s, m, clips, t_max)) return st;
    std::vector<int> visible;
    std::vector<uint8_t> active;
    for (const Clip &c : clips) {
        visible.push_back(c.ok ? c.T : 1);
        active.push_back(c.ok ? 1 : 0);
    }
    const std::vector<float> cmask = decode::batched_cross_mask(visible, t_max);
    auto step = [&](int32_t n_kv, EncDecStepIO &io) -> velora_status {
        if (!graph_exec::new_compute_ctx(s, k_ctx_batch_step)) return VELORA_ERR_OUT_OF_MEMORY;
        CanaryStepBatchedGraph g =
            build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv, n_kv, t_max, n, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return VELORA_ERR_GGUF_LOAD;
        // The cross mask is uploaded once per graph: keep the allocator from reusing its memory.
        ggml_set_output(g.cross_mask);
        if (!graph_exec::alloc_graph(s, g.graph, k_family, 8)) return VELORA_ERR_OUT_OF_MEMORY;
        graph_exec::set_input_f16(g.cross_mask, cmask);
        io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return VELORA_OK;
    };
    // The first window: 64 positions, or the largest power of two within a smaller cache.
    int32_t initial = 1;
    while (initial * 2 <= std::min(kv_cap, k_initial_window))
        initial *= 2;
    return run_batched_encdec_step_loop(&s, s.sched, step, prompt.data(), prompt_len, initial, budget, kv_cap,
                                        hp.eos_id, n, active, tokens, nullptr, &reasons);
}

void append_results(CanarySession &s, const CanaryModel &m, const std::vector<Clip> &clips,
                    const std::vector<std::vector<int32_t>> &tokens, const std::vector<int32_t> &reasons,
                    const Timing &t, bool keep_special) {
    int n_ok = 0;
    for (const Clip &c : clips)
        n_ok += c.ok ? 1 : 0;
    const int64_t share = std::max(n_ok, 1);
    for (size_t i = 0; i < clips.size(); ++i) {
        velora_session::ResultSet r;
        if (!clips[i].ok) {
            r.status = clips[i].status;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        fill_result(r, m, tokens[i], tokens[i], keep_special);
        r.result_valid = true;
        if (reasons[i] != k_stop_end_token) s.truncated = true;
        r.status = reasons[i] == k_stop_repetition  ? VELORA_ERR_OUTPUT_REPETITION
                   : reasons[i] != k_stop_end_token ? VELORA_ERR_OUTPUT_TRUNCATED
                                                    : VELORA_OK;
        r.frontend_us = t.mel_us / share;
        r.encode_us = t.enc_us / share;
        r.decode_us = t.decode_us / share;
        s.result_sets.push_back(std::move(r));
    }
}

velora_status run_serial(velora_session *s, const float *const *pcm, const int *n_samples, int n,
                         const velora_run_params *params) {
    return run_batch_serial(s, pcm, n_samples, n,
                            [&](const float *clip, int count) { return canary_run(s, clip, count, params); });
}

velora_status run_batched(CanarySession &s, const CanaryModel &m, const float *const *pcm, const int *n_samples, int n,
                          const velora_run_params *params) {
    const RunLanguages l = resolve_languages(params);
    int32_t src_id = -1, tgt_id = -1;
    if (velora_status st = language_ids(m.hparams, l, k_tag, false, src_id, tgt_id)) return st;
    // The shared prompt carries no transcript prefix.
    const bool pnc = params == nullptr || params->pnc != VELORA_CONTROL_OFF;
    std::vector<int32_t> prompt;
    if (build_run_prompt(m, l, src_id, tgt_id, pnc, nullptr, prompt) != VELORA_OK) return VELORA_ERR_INVALID_ARGUMENT;
    if (static_cast<int32_t>(prompt.size()) > context_limit(s, m.hparams))
        return run_serial(&s, pcm, n_samples, n, params);
    std::vector<Clip> clips(static_cast<size_t>(n));
    Timing t;
    int64_t start = now_us();
    compute_mels(s, m, pcm, n_samples, clips);
    t.mel_us = us_since(start);
    int32_t t_max = 0;
    s.encode_us = 0;
    if (velora_status st = encode_clips(s, m, clips, t_max)) return st;
    t.enc_us = s.encode_us;
    if (t_max < 1) {
        for (const Clip &c : clips) {
            velora_session::ResultSet r;
            r.status = c.status;
            s.result_sets.push_back(std::move(r));
        }
        return VELORA_OK;
    }
    start = now_us();
    std::vector<std::vector<int32_t>> tokens;
    std::vector<int32_t> reasons;
    int32_t kv_cap = 0;
    if (velora_status st = decode_batch(s, m, clips, t_max, prompt, tokens, reasons, kv_cap)) return st;
    t.decode_us = us_since(start);
    append_results(s, m, clips, tokens, reasons, t, params != nullptr && params->keep_special_tokens);
    if (env::flag("VELORA_PERF_DEBUG"))
        log_msg(VELORA_LOG_DEBUG,
                "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                n, t_max, kv_cap, static_cast<int>(prompt.size()), t.mel_us / 1000.0, t.enc_us / 1000.0, n,
                t.decode_us / 1000.0);
    return VELORA_OK;
}

} // namespace

velora_status canary_run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr ||
        base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    CanarySession &s = static_cast<CanarySession &>(*base);
    const CanaryModel &m = static_cast<const CanaryModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (n == 1 || !graph_exec::batched_route_available(m.plan, s.dec_flash))
        return run_serial(base, pcm, n_samples, n, params);
    return run_batched(s, m, pcm, n_samples, n, params);
}

} // namespace canary
} // namespace velora
