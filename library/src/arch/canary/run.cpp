// The canary run and run-validate hooks: mel features, encoder, cross keys and values, the prompt of
// the model's format, greedy decoding with the token budget and the repetition guard, one untimed
// segment.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/canary/canary_run.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_parts.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "common/decode/step_decoder.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_run = "canary run";

velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "canary run: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

void log_prompt_too_long(int32_t n, int32_t n_ctx) {
    log_msg(VELORA_LOG_ERROR,
            "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
            "transcript prefix or raise velora_session_params.n_ctx",
            n, n_ctx);
}

velora_status prepare_cache(CanarySession &s, const CanaryModel &m, int32_t n_ctx, int32_t T) {
    CanaryKvCache &kv = s.kv;
    if (kv.ctx != nullptr && kv.n_seq == 1 && kv.n_cross == T && kv.n_ctx == n_ctx) {
        kv.n_past[0] = kv.n_past[1] = 0;
        kv.cross_ready = false;
        return VELORA_OK;
    }
    kv.free();
    const CanaryHParams &hp = m.hparams;
    if (!decode::kv_cache_init(kv, m.plan.primary, n_ctx, T, hp.dec_d_model, hp.dec_n_layers, kv_cache_type(s),
                               k_family)) {
        log_msg(VELORA_LOG_ERROR,
                "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                "memory. Lower velora_session_params.n_ctx or shorten the audio.",
                n_ctx, T, hp.dec_d_model, hp.dec_n_layers);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

velora_status project_cross(CanarySession &s, const CanaryModel &m, int32_t T) {
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross)) return oom("cross-KV compute context allocation failed");
    CanaryDecoderGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "canary run: build_cross_kv_graph failed");
        return VELORA_ERR_GGUF_LOAD;
    }
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 2)) return oom("cross-KV graph allocation failed");
    graph_exec::set_input_f32(g.encoder_out, s.enc_host);
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "canary run: cross_kv compute failed (%d)", static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    s.kv.cross_ready = true;
    return VELORA_OK;
}

void dump_decoder(const CanaryDecoderGraph &g, int n_layers) {
    char name[64], stage[64];
    for (int l = 0; l < n_layers; ++l) {
        if (!transformer_decoder::tapped_layer(l, n_layers)) continue;
        for (const char *part : {"self_attn", "cross_attn", "ffn"}) {
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, part);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", l, part);
            debug::dump_graph_tensor(g.graph, name, stage);
        }
    }
}

// The prompt through one decoder graph; `first` gets the token chosen after it (the host arg-max of
// the last row's log-softmax while dumping).
velora_status run_prompt(CanarySession &s, const CanaryModel &m, const std::vector<int32_t> &prompt, int32_t T,
                         int32_t &first) {
    const bool dump = debug::enabled();
    CanaryDecoderGraph g;
    decode::PrefillHooks hooks;
    hooks.build = [&](ggml_context *ctx, int32_t n) {
        g = build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, n, 0, T, !dump, s.dec_flash);
        return decode::PrefillIO{g.graph, g.token_ids, g.pos_ids, g.causal_mask, nullptr, g.output, g.argmax};
    };
    hooks.report_failure = [](decode::StepFailure failure, int status) {
        switch (failure) {
        case decode::StepFailure::context:
            oom("decoder-prompt compute context allocation failed");
            return;
        case decode::StepFailure::build:
            log_msg(VELORA_LOG_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
            return;
        case decode::StepFailure::alloc:
            oom("decoder-prompt graph allocation failed");
            return;
        case decode::StepFailure::compute:
            log_msg(VELORA_LOG_ERROR, "canary run: decoder prompt compute failed (%d)", status);
            return;
        }
    };
    decode::PrefillSetup setup{k_family, k_ctx_token, 3, T};
    decode::PrefillIO io;
    if (velora_status st = decode::run_prompt_prefill(s, setup, hooks, prompt, io)) return st;
    if (dump) dump_decoder(g, m.hparams.dec_n_layers);
    first = decode::chosen_token(io.best, io.logits, static_cast<int64_t>(prompt.size()) - 1);
    s.kv.n_past[0] = s.kv.n_past[1] = static_cast<int32_t>(prompt.size());
    return VELORA_OK;
}

void report_step_failure(decode::StepFailure failure, bool reused, int32_t, int status) {
    switch (failure) {
    case decode::StepFailure::context:
        if (reused)
            oom("step compute context allocation failed");
        else
            log_msg(VELORA_LOG_ERROR, "canary run: decoder step ggml_init failed");
        return;
    case decode::StepFailure::build:
        log_msg(VELORA_LOG_ERROR,
                reused ? "canary run: build_step_graph failed" : "canary run: decoder step graph build failed");
        return;
    case decode::StepFailure::alloc:
        oom("step graph allocation failed");
        return;
    case decode::StepFailure::compute:
        log_msg(VELORA_LOG_ERROR, "canary run: decoder step compute failed (%d)", status);
        return;
    }
}

decode::StepDecoder step_decoder(CanarySession &s, const CanaryModel &m, int32_t T, int32_t n_ctx, int32_t budget,
                                 int32_t prompt_len) {
    decode::StepDecoderSetup setup;
    setup.tag = k_run;
    setup.family = k_family;
    setup.per_step = graph_exec::testing::force_fresh_steps || graph_exec::per_step_graphs(m.plan);
    setup.fresh_ctx_bytes = k_ctx_token;
    setup.reused_ctx_bytes = k_ctx_step;
    setup.fresh_site = 4;
    setup.reused_site = 5;
    setup.initial_window =
        std::min(decode::power_of_two_window(k_step_window_floor, std::max(budget, 0) + prompt_len), n_ctx);
    setup.window_cap = n_ctx;
    setup.cross_visible = T;
    decode::StepDecoderHooks hooks;
    hooks.build_fresh = [&s, &m, T](ggml_context *ctx, int32_t past) {
        return decode::fresh_step_io(
            build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, 1, past, T, true, s.dec_flash));
    };
    hooks.build_reused = [&s, &m, T](ggml_context *ctx, int32_t window) {
        return decode::reused_step_io(build_step_graph(ctx, m.weights, m.hparams, s.kv, window, T, s.dec_flash));
    };
    hooks.report_failure = report_step_failure;
    return decode::StepDecoder(s, setup, std::move(hooks), prompt_len);
}

bool pnc_on(const velora_run_params *params) { return params == nullptr || params->pnc != VELORA_CONTROL_OFF; }

const char *run_prefix(const velora_run_params *params) { return params != nullptr ? params->prefix : nullptr; }

// Mel features, length limit, encoder and its host copy; T gets the encoder frames.
velora_status encode(CanarySession &s, const CanaryModel &m, const float *pcm, int n_samples, int32_t &T) {
    if (!m.mel.has_value()) {
        log_msg(VELORA_LOG_ERROR, "canary run: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t start = now_us();
    int32_t frames = 0;
    if (velora_status st = compute_mel(m, pcm, n_samples, 0, s.mel, frames)) {
        log_msg(VELORA_LOG_ERROR, "canary run: MelFrontend::compute failed (%s)", velora_status_string(st));
        return st;
    }
    s.frontend_us = us_since(start);
    if (too_long(m, frames, k_run, -1)) return VELORA_ERR_AUDIO_TOO_LONG;
    return encode_to_host(s, m, s.mel, frames, s.enc_host, T, k_run);
}

// Greedy decoding after the prompt; `tokens` holds what was produced, also on failure.
velora_status decode_tokens(CanarySession &s, const CanaryModel &m, const std::vector<int32_t> &prompt, int32_t T,
                            int32_t n_ctx, std::vector<int32_t> &tokens) {
    const CanaryHParams &hp = m.hparams;
    int32_t first = 0;
    if (velora_status st = run_prompt(s, m, prompt, T, first)) return st;
    s.clear_result();
    const int32_t prompt_len = static_cast<int32_t>(prompt.size());
    const int32_t budget = token_budget(hp, T, n_ctx, prompt_len);
    decode::StepDecoder decoder = step_decoder(s, m, T, n_ctx, budget, prompt_len);
    decode::GreedyParams gp;
    gp.end_token = hp.eos_id;
    gp.token_budget = std::max(budget, 1);
    gp.position_cap = n_ctx;
    gp.repetition_guard = true;
    gp.tag = k_run;
    decode::StopReason reason = decode::StopReason::end_token;
    const velora_status loop =
        decode::run_greedy_steps(s, decoder, gp, decode::GreedyHooks{}, first, tokens, reason, &s.kv);
    if (loop != VELORA_OK) return loop;
    if (reason == decode::StopReason::repetition) s.truncated = s.repetition = true;
    if (reason == decode::StopReason::budget) {
        s.truncated = true;
        log_msg(VELORA_LOG_WARNING,
                "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
                "(%d) before end-of-stream; the transcript may be incomplete.",
                static_cast<int>(tokens.size()), n_ctx);
        trim_repetition_at_budget_stop(tokens, k_run, VELORA_LOG_WARNING);
    }
    return VELORA_OK;
}

} // namespace

velora_status canary_run_validate(const velora_session *base, const velora_run_params *params) {
    if (base == nullptr || base->model == nullptr || params == nullptr || base->model->arch != &arch) return VELORA_OK;
    const CanaryModel &m = static_cast<const CanaryModel &>(*base->model);
    const CanarySession &s = static_cast<const CanarySession &>(*base);
    if (m.hparams.prompt_format != "canary2" || params->prefix == nullptr) return VELORA_OK;
    const RunLanguages l = resolve_languages(params);
    std::vector<int32_t> ids;
    if (velora_status st = encode_canary2_prefix(m, params->prefix, l.target.c_str(), ids)) return st;
    const int32_t n = static_cast<int32_t>(ids.size()) + canary2_fixed_tokens(m.hparams);
    const int32_t n_ctx = context_limit(s, m.hparams);
    if (n > n_ctx) {
        log_prompt_too_long(n, n_ctx);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    return VELORA_OK;
}

velora_status canary_run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    CanarySession &s = static_cast<CanarySession &>(*base);
    const CanaryModel &m = static_cast<const CanaryModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    s.truncated = s.repetition = false;

    int32_t T = 0;
    if (velora_status st = encode(s, m, pcm, n_samples, T)) return st;
    const RunLanguages l = resolve_languages(params);
    int32_t src_id = -1, tgt_id = -1;
    if (velora_status st = language_ids(m.hparams, l, k_run, true, src_id, tgt_id)) return st;
    std::vector<int32_t> prompt;
    if (velora_status st = build_run_prompt(m, l, src_id, tgt_id, pnc_on(params), run_prefix(params), prompt)) {
        if (st == VELORA_ERR_INVALID_ARGUMENT)
            log_msg(VELORA_LOG_ERROR, "canary run: failed to build prompt for format='%s'",
                    m.hparams.prompt_format.c_str());
        return st;
    }
    const int32_t n_ctx = context_limit(s, m.hparams);
    if (static_cast<int32_t>(prompt.size()) > n_ctx) {
        log_prompt_too_long(static_cast<int32_t>(prompt.size()), n_ctx);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (velora_status st = prepare_cache(s, m, n_ctx, T)) return st;
    const int64_t decode_start = now_us();
    if (velora_status st = project_cross(s, m, T)) return st;
    std::vector<int32_t> tokens;
    const velora_status loop = decode_tokens(s, m, prompt, T, n_ctx, tokens);
    s.decode_us = us_since(decode_start);
    // The raw text: the transcript prefix's ids, then every produced token.
    const size_t fixed =
        m.hparams.prompt_format == "canary2" ? static_cast<size_t>(canary2_fixed_tokens(m.hparams)) : prompt.size();
    std::vector<int32_t> raw(prompt.begin() + static_cast<std::ptrdiff_t>(std::min(fixed, prompt.size())),
                             prompt.end());
    raw.insert(raw.end(), tokens.begin(), tokens.end());
    velora_session::ResultSet r;
    fill_result(r, m, tokens, raw, params != nullptr && params->keep_special_tokens);
    s.result = std::move(r);
    if (loop != VELORA_OK) return loop;
    if (s.repetition) return VELORA_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VELORA_ERR_OUTPUT_TRUNCATED;
    return VELORA_OK;
}

} // namespace canary
} // namespace velora
