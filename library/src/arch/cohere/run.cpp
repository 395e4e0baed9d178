// The cohere run hook: mel features, encoder, cross keys and values, the ten-token prompt, greedy
// decoding with the token budget and the repetition guard, one untimed segment.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/cohere/cohere_run.h"
#include "arch/cohere/run_parts.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "common/decode/step_decoder.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"
#include "result_builder.h"

namespace velora {
namespace cohere {
namespace {

constexpr const char *k_run = "cohere run";
// The reusable step graph's first window, doubled until it holds the budget and the prompt.
constexpr int32_t k_step_window_floor = 1024;

velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "cohere run: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

velora_status prepare_cache(CohereSession &s, const CohereModel &m, int32_t n_ctx, int32_t T) {
    CohereKvCache &kv = s.kv;
    // A batched cache holds its layers' sequences side by side: only a single-stream one is reused.
    if (kv.ctx != nullptr && kv.n_seq == 1 && kv.n_cross == T && kv.n_ctx == n_ctx) {
        kv.n_past[0] = kv.n_past[1] = 0;
        kv.cross_ready = false;
        return VELORA_OK;
    }
    kv.free();
    const CohereHParams &hp = m.hparams;
    if (!decode::kv_cache_init(kv, m.plan.primary, n_ctx, T, hp.dec_hidden_size, hp.dec_n_layers, kv_cache_type(s),
                               k_family)) {
        log_msg(VELORA_LOG_ERROR, "cohere run: KV cache allocation failed — out of memory. Lower "
                                  "velora_session_params.n_ctx or shorten the audio.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

velora_status project_cross(CohereSession &s, const CohereModel &m, int32_t T) {
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross)) return oom("ggml_init for cross_kv failed");
    CohereDecoderGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "cohere run: build_cross_kv_graph failed");
        return VELORA_ERR_GGUF_LOAD;
    }
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 2)) return oom("cross_kv graph allocation failed");
    graph_exec::set_input_f32(g.encoder_out, s.enc_host);
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "cohere run: cross_kv compute failed (%d)", static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    s.kv.cross_ready = true;
    return VELORA_OK;
}

void dump_decoder(const CohereDecoderGraph &g, int n_layers) {
    debug::dump_graph_tensor(g.graph, "dec.token_emb", "decoder.embedding");
    debug::dump_graph_tensor(g.graph, "dec.pos_emb", "decoder.position_embedding");
    debug::dump_graph_tensor(g.graph, "dec.embed_norm", "decoder.embed_norm");
    char name[48], stage[48];
    for (int l = 0; l < n_layers; ++l) {
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
        debug::dump_graph_tensor(g.graph, name, stage);
    }
    debug::dump_graph_tensor(g.graph, "dec.out_before_head", "decoder.out_before_head");
    debug::dump_graph_tensor(g.graph, "dec.logits_raw", "decoder.logits_raw");
    debug::dump_graph_tensor(g.graph, "dec.logits", "decoder.logits");
}

// The prompt through one decoder graph; `first` gets the token chosen after it (the host arg-max of
// the last row while dumping).
velora_status run_prompt(CohereSession &s, const CohereModel &m, const std::vector<int32_t> &prompt, int32_t T,
                         int32_t &first) {
    const bool dump = debug::enabled();
    CohereDecoderGraph g;
    decode::PrefillHooks hooks;
    hooks.build = [&](ggml_context *ctx, int32_t n) {
        g = build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, n, 0, T, !dump, s.dec_flash);
        return decode::PrefillIO{g.graph, g.token_ids, g.pos_ids, g.causal_mask, nullptr, g.output, g.argmax};
    };
    hooks.report_failure = [](decode::StepFailure failure, int status) {
        switch (failure) {
        case decode::StepFailure::context:
            oom("ggml_init for decoder prompt failed");
            return;
        case decode::StepFailure::build:
            log_msg(VELORA_LOG_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
            return;
        case decode::StepFailure::alloc:
            oom("decoder prompt graph allocation failed");
            return;
        case decode::StepFailure::compute:
            log_msg(VELORA_LOG_ERROR, "cohere run: decoder prompt compute failed (%d)", status);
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

void report_step_failure(decode::StepFailure failure, bool reused, int32_t n_past, int status) {
    switch (failure) {
    case decode::StepFailure::context:
        if (reused)
            oom("new_compute_ctx failed (step)");
        else
            log_msg(VELORA_LOG_ERROR, "cohere run: decoder step ggml_init failed");
        return;
    case decode::StepFailure::build:
        log_msg(VELORA_LOG_ERROR,
                reused ? "cohere run: build_step_graph failed" : "cohere run: decoder step graph build failed");
        return;
    case decode::StepFailure::alloc:
        oom("step graph allocation failed");
        return;
    case decode::StepFailure::compute:
        if (reused)
            log_msg(VELORA_LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", status, n_past);
        else
            log_msg(VELORA_LOG_ERROR, "cohere run: decoder step compute failed (%d)", status);
        return;
    }
}

decode::StepDecoder step_decoder(CohereSession &s, const CohereModel &m, int32_t T, int32_t n_ctx, int32_t budget) {
    decode::StepDecoderSetup setup;
    setup.tag = k_run;
    setup.family = k_family;
    setup.per_step = graph_exec::testing::force_fresh_steps || graph_exec::per_step_graphs(m.plan);
    setup.fresh_ctx_bytes = k_ctx_token;
    setup.reused_ctx_bytes = k_ctx_step;
    setup.fresh_site = 4;
    setup.reused_site = 5;
    setup.initial_window =
        std::min(decode::power_of_two_window(k_step_window_floor, std::max(budget, 0) + k_prompt_tokens), n_ctx);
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
    return decode::StepDecoder(s, setup, std::move(hooks), k_prompt_tokens);
}

velora_status check_run(velora_session *base) {
    if (base == nullptr || base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const CohereModel &m = static_cast<const CohereModel &>(*base->model);
    return m.plan.backends.empty() ? VELORA_ERR_INVALID_ARGUMENT : VELORA_OK;
}

// Encoder, cache and cross projection of one clip; T gets the encoder frames.
velora_status encode(CohereSession &s, const CohereModel &m, const float *pcm, int n_samples, int32_t n_ctx,
                     int32_t &T) {
    if (!m.mel.has_value()) {
        log_msg(VELORA_LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t start = now_us();
    int32_t frames = 0;
    if (velora_status st = compute_mel(m, pcm, n_samples, 0, s.mel, frames)) {
        log_msg(VELORA_LOG_ERROR, "cohere run: MelFrontend::compute failed (%s)", velora_status_string(st));
        return st;
    }
    s.frontend_us = us_since(start);
    if (too_long(m, frames, k_run, -1)) return VELORA_ERR_AUDIO_TOO_LONG;
    if (velora_status st = encode_to_host(s, m, s.mel, frames, s.enc_host, T, k_run)) return st;
    s.n_enc_frames = T;
    if (velora_status st = prepare_cache(s, m, n_ctx, T)) return st;
    return project_cross(s, m, T);
}

} // namespace

velora_status cohere_run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (pcm == nullptr || n_samples < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = check_run(base)) return st;
    CohereSession &s = static_cast<CohereSession &>(*base);
    const CohereModel &m = static_cast<const CohereModel &>(*s.model);
    const CohereHParams &hp = m.hparams;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    s.truncated = s.repetition = false;

    // Checked before any work: a context below the prompt has no room for it in the cache.
    const int32_t n_ctx = context_limit(s, hp);
    if (n_ctx < k_prompt_tokens) {
        log_msg(VELORA_LOG_ERROR, "cohere run: n_ctx=%d is below the %d prompt tokens", n_ctx, k_prompt_tokens);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> prompt;
    std::string missing;
    if (prompt_ids(m, run_language(params), prompt, missing) != VELORA_OK) {
        log_msg(VELORA_LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    int32_t T = 0;
    if (velora_status st = encode(s, m, pcm, n_samples, n_ctx, T)) return st;

    const int64_t decode_start = now_us();
    int32_t first = 0;
    if (velora_status st = run_prompt(s, m, prompt, T, first)) return st;
    s.clear_result();
    const int32_t budget = token_budget(hp, T, n_ctx);
    decode::StepDecoder decoder = step_decoder(s, m, T, n_ctx, budget);
    decode::GreedyParams gp;
    gp.end_token = hp.eos_id;
    gp.token_budget = std::max(budget, 1);
    gp.position_cap = n_ctx;
    gp.repetition_guard = true;
    gp.tag = k_run;
    std::vector<int32_t> tokens;
    decode::StopReason reason = decode::StopReason::end_token;
    const velora_status loop =
        decode::run_greedy_steps(s, decoder, gp, decode::GreedyHooks{}, first, tokens, reason, &s.kv);
    if (loop == VELORA_OK) {
        if (reason == decode::StopReason::repetition) s.truncated = s.repetition = true;
        if (reason == decode::StopReason::budget) {
            s.truncated = true;
            log_msg(VELORA_LOG_WARNING,
                    "cohere run: output truncated at %d tokens — decode reached the context/budget before "
                    "end-of-stream; transcript may be incomplete.",
                    static_cast<int>(tokens.size()));
            trim_repetition_at_budget_stop(tokens, k_run, VELORA_LOG_WARNING);
        }
    }
    s.decode_us = us_since(decode_start);
    velora_session::ResultSet r;
    fill_untimed_result(r, m.vocab, tokens);
    s.result = std::move(r);
    if (loop != VELORA_OK) return loop;
    if (s.repetition) return VELORA_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VELORA_ERR_OUTPUT_TRUNCATED;
    return VELORA_OK;
}

} // namespace cohere
} // namespace velora
