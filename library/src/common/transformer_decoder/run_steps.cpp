/*
 * Takes one clip from encoder output to tokens. The order is fixed: prepare_cache sizes the cache,
 * project_cross fills its cross rows from the session's enc_host, run_prompt writes the prompt's
 * rows and picks the first token, and decode_greedy continues from that token through the decoder
 * made by step_decoder. The steps communicate through the session, which holds the cache, the
 * scheduler and the graph context. A failing step logs through the clip's tag or messages, or
 * through the caller's callback, and returns a status.
 */
#include "common/transformer_decoder/run_steps.h"

#include <algorithm>

#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "repetition.h"

namespace velora {
namespace transformer_decoder {
namespace {

// Scheduler nodes of the decoding phase: the graphs' node capacity holds the nodes and leafs
// (weights, inputs) of a decoder of up to 32 layers; a deeper one gets the default size.
size_t decoder_sched_nodes(const DecoderConfig &c) { return c.n_layers <= 32 ? k_decoder_nodes : 2 * k_decoder_nodes; }

// Returns the status as well as logging, so a caller can fail in one statement; the prompt's
// failure hook uses it for the log line alone.
velora_status oom(const ClipDecoder &d, const char *what) {
    log_msg(VELORA_LOG_ERROR, "%s: %s — out of memory.", d.tag, what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

} // namespace

// Both lengths must match exactly for reuse: with a cache made for T = 100, a clip of T = 90 gets
// a new one.
velora_status prepare_cache(ClipDecoder &d, int32_t n_ctx, int32_t T, const std::function<void()> &on_failure) {
    decode::EncDecKvCache &kv = d.s.kv;
    // A batched cache holds its layers' sequences side by side: only a single-stream one is reused.
    if (kv.ctx != nullptr && kv.n_seq == 1 && kv.n_cross == T && kv.n_ctx == n_ctx) {
        // Resetting the positions is enough for the self-attention rows, since the new prompt is
        // written from row 0 again. The cross rows still belong to the previous clip, so
        // cross_ready stays false until project_cross succeeds.
        kv.n_past[0] = kv.n_past[1] = 0;
        kv.cross_ready = false;
        return VELORA_OK;
    }
    // The old cache goes first, so that its memory and the new one's are not held together.
    kv.free();
    if (!decode::kv_cache_init(kv, d.plan.primary, n_ctx, T, d.config.d_model, d.config.n_layers, kv_cache_type(d.s),
                               d.config.family)) {
        if (on_failure) on_failure();
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

velora_status project_cross(ClipDecoder &d, int32_t T) {
    EncDecSession &s = d.s;
    // The encoder's compute buffers are not held while decoding.
    if (!graph_exec::renew_scheduler(s, d.plan, d.config.family, decoder_sched_nodes(d.config)))
        return VELORA_ERR_BACKEND;
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross)) return oom(d, d.messages.cross_context);
    DecoderGraph g = build_cross_kv_graph(s.graph_ctx, d.view, d.config, s.kv, T);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: build_cross_kv_graph failed", d.tag);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (!graph_exec::alloc_graph(s, g.graph, d.config.family, 2)) return oom(d, d.messages.cross_alloc);
    // Input data can be set only after allocation, because until then the tensor has no buffer
    // behind it.
    graph_exec::set_input_f32(g.encoder_out, s.enc_host);
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: cross_kv compute failed (%d)", d.tag, static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    // Set only after a successful compute; each earlier return leaves the flag as prepare_cache
    // put it.
    s.kv.cross_ready = true;
    return VELORA_OK;
}

// Dumping changes the graph itself: the device arg-max is left out, and the first token is then
// chosen from the logits. The session's cache must have been prepared and its cross rows
// projected, since the prompt graph attends over them.
velora_status run_prompt(ClipDecoder &d, const std::vector<int32_t> &prompt, int32_t T, int32_t &first,
                         const std::function<void(const DecoderGraph &)> &dump) {
    const bool dumping = debug::enabled();
    EncDecSession &s = d.s;
    DecoderGraph g;
    decode::PrefillHooks hooks;
    // The built graph is kept in the outer g as well as returned, because dump later needs tensors
    // that PrefillIO does not carry, such as the block outputs.
    hooks.build = [&](ggml_context *ctx, int32_t n) {
        g = build_decoder_graph_kv(ctx, d.view, d.config, s.kv, n, 0, T, !dumping, s.dec_flash);
        return decode::PrefillIO{g.graph, g.token_ids, g.pos_ids, g.causal_mask, nullptr, g.output, g.argmax};
    };
    // This hook only logs; the status that run_prompt returns comes from run_prompt_prefill.
    hooks.report_failure = [&d](decode::StepFailure failure, int status) {
        switch (failure) {
        case decode::StepFailure::context:
            oom(d, d.messages.prompt_context);
            return;
        case decode::StepFailure::build:
            log_msg(VELORA_LOG_ERROR, "%s: build_decoder_graph_kv (prompt) failed", d.tag);
            return;
        case decode::StepFailure::alloc:
            oom(d, d.messages.prompt_alloc);
            return;
        case decode::StepFailure::compute:
            log_msg(VELORA_LOG_ERROR, "%s: decoder prompt compute failed (%d)", d.tag, status);
            return;
        }
    };
    // The prompt and step graphs get buffers of their own size, not the cross projection's.
    if (!graph_exec::renew_scheduler(s, d.plan, d.config.family, decoder_sched_nodes(d.config)))
        return VELORA_ERR_BACKEND;
    decode::PrefillSetup setup{d.config.family, k_ctx_token, 3, T};
    decode::PrefillIO io;
    if (velora_status st = decode::run_prompt_prefill(s, setup, hooks, prompt, io)) return st;
    if (dumping && dump) dump(g);
    // The row index counts from 0: after a prompt of 10 tokens the choice is read from row 9.
    first = decode::chosen_token(io.best, io.logits, static_cast<int64_t>(prompt.size()) - 1);
    // Advanced only on success. After 10 prompt tokens, rows 0 to 9 are filled and the next token
    // goes to row 10.
    s.kv.n_past[0] = s.kv.n_past[1] = static_cast<int32_t>(prompt.size());
    return VELORA_OK;
}

// Sets up both ways of stepping, a fresh graph for each token or a reused one over a window of
// cache rows; per_step decides between them. The prompt must already be in the cache, as the
// decoder starts at position prompt_len.
decode::StepDecoder step_decoder(ClipDecoder &d, int32_t T, int32_t n_ctx, int32_t budget, int32_t prompt_len) {
    decode::StepDecoderSetup setup;
    setup.tag = d.tag;
    setup.family = d.config.family;
    setup.per_step = graph_exec::testing::force_fresh_steps || graph_exec::per_step_graphs(d.plan);
    setup.fresh_ctx_bytes = k_ctx_token;
    setup.reused_ctx_bytes = k_ctx_step;
    setup.fresh_site = 4;
    setup.reused_site = 5;
    // A negative budget counts as 0, so budget -5 with a 10-token prompt asks for room for 10
    // rows. The outer min keeps the window inside the cache: with n_ctx = 448 it cannot exceed
    // 448, although the floor is 1024.
    setup.initial_window =
        std::min(decode::power_of_two_window(k_step_window_floor, std::max(budget, 0) + prompt_len), n_ctx);
    setup.window_cap = n_ctx;
    setup.cross_visible = T;
    decode::StepDecoderHooks hooks;
    // The hooks leave this function inside the returned decoder, so they copy the view,
    // configuration, tag and messages instead of referring to d. The session is held by pointer
    // and must outlive the decoder, as must the weights and strings that the copies point to.
    EncDecSession *s = &d.s;
    const DecoderView view = d.view;
    const DecoderConfig config = d.config;
    // A fresh graph is built for one token at the current past length, so it needs no causal mask,
    // and it always asks for the arg-max.
    hooks.build_fresh = [s, view, config, T](ggml_context *ctx, int32_t past) {
        return decode::fresh_step_io(build_decoder_graph_kv(ctx, view, config, s->kv, 1, past, T, true, s->dec_flash));
    };
    hooks.build_reused = [s, view, config, T](ggml_context *ctx, int32_t window) {
        return decode::reused_step_io(build_step_graph(ctx, view, config, s->kv, window, T, s->dec_flash));
    };
    const char *tag = d.tag;
    const RunMessages msg = d.messages;
    // Receives whether the failing graph was the reusable one, because the wording differs; only
    // the reused compute failure can name the position, and only when the family asks for it.
    hooks.report_failure = [tag, msg](decode::StepFailure failure, bool reused, int32_t n_past, int status) {
        switch (failure) {
        case decode::StepFailure::context:
            if (reused)
                log_msg(VELORA_LOG_ERROR, "%s: %s — out of memory.", tag, msg.step_context);
            else
                log_msg(VELORA_LOG_ERROR, "%s: decoder step ggml_init failed", tag);
            return;
        case decode::StepFailure::build:
            log_msg(VELORA_LOG_ERROR, reused ? "%s: build_step_graph failed" : "%s: decoder step graph build failed",
                    tag);
            return;
        case decode::StepFailure::alloc:
            log_msg(VELORA_LOG_ERROR, "%s: step graph allocation failed — out of memory.", tag);
            return;
        case decode::StepFailure::compute:
            if (reused && msg.step_compute_with_position)
                log_msg(VELORA_LOG_ERROR, "%s: step compute failed (%d, n_past=%d)", tag, status, n_past);
            else
                log_msg(VELORA_LOG_ERROR, "%s: decoder step compute failed (%d)", tag, status);
            return;
        }
    };
    return decode::StepDecoder(d.s, setup, std::move(hooks), prompt_len);
}

velora_status decode_greedy(ClipDecoder &d, int32_t first, int32_t T, int32_t n_ctx, int32_t budget, int32_t prompt_len,
                            int32_t end_token, std::vector<int32_t> &tokens,
                            const std::function<void(const std::vector<int32_t> &)> &on_budget_stop) {
    decode::StepDecoder decoder = step_decoder(d, T, n_ctx, budget, prompt_len);
    decode::GreedyParams gp;
    gp.end_token = end_token;
    // A budget of 0 or below still allows one token, while step_decoder above gets the raw value
    // and clamps it to 0 for its window.
    gp.token_budget = std::max(budget, 1);
    gp.position_cap = n_ctx;
    gp.repetition_guard = true;
    gp.tag = d.tag;
    decode::StopReason reason = decode::StopReason::end_token;
    const velora_status loop =
        decode::run_greedy_steps(d.s, decoder, gp, decode::GreedyHooks{}, first, tokens, reason, &d.s.kv);
    // On a failed step the truncated and repetition flags are not touched here, and tokens is left
    // as the loop filled it.
    if (loop != VELORA_OK) return loop;
    // A repetition stop sets both flags; a budget stop sets only truncated here.
    if (reason == decode::StopReason::repetition) d.s.truncated = d.s.repetition = true;
    if (reason == decode::StopReason::budget) {
        d.s.truncated = true;
        // Called before the trim, so the family's warning sees the tokens as they were produced,
        // including any repeated tail.
        if (on_budget_stop) on_budget_stop(tokens);
        trim_repetition_at_budget_stop(tokens, d.tag, VELORA_LOG_WARNING);
    }
    return VELORA_OK;
}

} // namespace transformer_decoder
} // namespace velora
