// Greedy decoding over the KV cache: the start token, then one token a step until the end token,
// the token budget (which grows with the audio) or a repetition; and the result of the tokens.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/runners.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "common/decode/step_decoder.h"
#include "common/moonshine_decoder/step_dump.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"
#include "result_builder.h"

namespace velora {
namespace moonshine_streaming {
namespace {

// Turns a session's filled cross cache into tokens and a result. decode_from_kv_cache works out
// the token limit, lets first_step run the start token, and hands the token chosen there to a
// StepDecoder, whose steps run_greedy_steps drives until it has the tokens and a stop reason. The
// cross cache has to be ready beforehand, and first_step has to set n_past before the later steps
// continue over the same cache. When a step fails, its status is returned before the session's
// result is replaced.
constexpr const char *k_tag = "moonshine_streaming run";

using debug::Tap;

// The order matters: first_step writes the first two entries before the block outputs and the last
// three after them, by index. A new entry means changing both loop bounds there.
const Tap k_first_step_taps[] = {{"dec.token_emb", "decoder.embedding"},
                                 {"dec.embed_sum", "decoder.embed_sum"},
                                 {"dec.out_before_head", "decoder.output_before_head"},
                                 {"dec.logits_raw", "decoder.logits_raw"},
                                 {"dec.logits", "decoder.logits"}};

// Shared by the start-token graph, which passes n_past 0, and the later steps. A failed build adds
// no message here.
void report_step_failure(decode::StepFailure failure, int32_t n_past) {
    switch (failure) {
    case decode::StepFailure::context:
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
        return;
    case decode::StepFailure::build:
        return;
    case decode::StepFailure::alloc:
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming decode: step graph allocation failed — out of memory.");
        return;
    case decode::StepFailure::compute:
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return;
    }
}

// The start token at position 0 through a fresh graph: the raw logits' arg-max, or with dumps the
// log-probabilities with every first-step tap written.
velora_status first_step(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool dump,
                         int32_t &next) {
    // Declared before the hooks because they fill and read it by reference, and the dumps below
    // still need its tensors after the prefill has returned.
    DecoderBuild g;
    decode::PrefillHooks hooks;
    hooks.build = [&](ggml_context *ctx, int32_t n) {
        g = build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, n, 0, T, !dump, s.dec_flash);
        return decode::PrefillIO{g.graph, g.token_ids, g.pos_ids, nullptr, nullptr, g.output, g.argmax};
    };
    // The marks go on before allocation, since the ggml allocator may otherwise give an
    // intermediate tensor's memory to a later one and the dump would read overwritten values.
    if (dump)
        hooks.before_alloc = [&g](const decode::PrefillIO &) {
            debug::mark_taps(g.graph, k_first_step_taps);
            for (ggml_tensor *b : g.block_outputs)
                debug::mark_tensor_for_dump(b);
        };
    hooks.report_failure = [](decode::StepFailure failure, int) { report_step_failure(failure, 0); };
    const decode::PrefillSetup setup{k_family, k_ctx_step, 4, T};
    decode::PrefillIO io;
    if (velora_status st = decode::run_prompt_prefill(s, setup, hooks, {m.hparams.decoder_start_token_id}, io))
        return st;
    if (dump) {
        for (int i = 0; i < 2; ++i)
            debug::dump_graph_tensor(g.graph, k_first_step_taps[i].name, k_first_step_taps[i].stage);
        const int n = static_cast<int>(g.block_outputs.size());
        char name[48], stage[48];
        for (int i = 0; i < n; ++i) {
            if (!dump_block_index(i, n)) continue;
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%d.out", i);
            debug::dump_tensor(name, g.block_outputs[static_cast<size_t>(i)], stage);
        }
        for (int i = 2; i < 5; ++i)
            debug::dump_graph_tensor(g.graph, k_first_step_taps[i].name, k_first_step_taps[i].stage);
    }
    next = decode::chosen_token(io.best, io.logits, 0);
    // The start token has taken position 0, so the next token goes to position 1.
    s.kv.n_past[0] = s.kv.n_past[1] = 1;
    return VELORA_OK;
}

// The hooks keep references to the session and the model, so the returned decoder must not outlive
// either; T is captured by value because the parameter ends with this call.
decode::StepDecoder step_decoder(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool dump) {
    decode::StepDecoderSetup setup;
    setup.tag = k_tag;
    setup.family = k_family;
    // Dumping forces a new graph for each step, even where the plan would allow one to be reused.
    setup.per_step = graph_exec::per_step_graphs(m.plan) || dump;
    setup.fresh_ctx_bytes = k_ctx_step;
    setup.reused_ctx_bytes = k_ctx_step;
    setup.fresh_site = 5;
    setup.reused_site = 6;
    // The window starts at 64 positions, or at the whole cache when n_ctx is smaller: n_ctx 40
    // gives 40, n_ctx 448 gives 64 with a cap of 448.
    setup.initial_window = std::min(64, s.kv.n_ctx);
    setup.window_cap = s.kv.n_ctx;
    setup.cross_visible = T;
    decode::StepDecoderHooks hooks;
    hooks.build_fresh = [&s, &m, T](ggml_context *ctx, int32_t past) {
        return decode::fresh_step_io(
            build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, 1, past, T, true, s.dec_flash));
    };
    hooks.build_reused = [&s, &m, T](ggml_context *ctx, int32_t window) {
        return decode::reused_step_io(build_step_graph(ctx, m.weights, m.hparams, s.kv, window, T, s.dec_flash));
    };
    hooks.report_failure = [](decode::StepFailure failure, bool, int32_t past, int) {
        report_step_failure(failure, past);
    };
    if (dump) moonshine_decoder::add_raw_logits_dump(hooks);
    return decode::StepDecoder(s, setup, std::move(hooks), 1);
}

// The session's result of the tokens: the text, one row per token, one segment without times.
void write_result(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const std::vector<int32_t> &tokens) {
    // Built in a local and moved in at the end, so the early return for an invalid result leaves
    // the session's earlier one in place.
    velora_session::ResultSet r;
    fill_untimed_result(r, m.vocab, tokens);
    if (!r.result_valid) return;
    for (int32_t id : tokens) {
        velora_session::TokenEntry t;
        t.id = id;
        t.text = m.vocab.decode(&id, 1);
        r.tokens.push_back(std::move(t));
    }
    r.segments[0].n_tokens = static_cast<int32_t>(tokens.size());
    s.result = std::move(r);
}

} // namespace

// T counts encoder frames, each worth four input frames after the two stride-2 convolutions. With
// frame_len 80 and T 250 that is 80000 samples, 80000 * 13 / 32000 = 32 after integer division,
// and 56 tokens with the 24 added. The 64-bit product cannot overflow for int32 inputs of ordinary
// size, and a budget at or above max_positions, an unusable frame_len or a negative T gives
// max_positions.
int32_t token_budget(const MoonshineStreamingHParams &hp, int32_t T) {
    const int64_t P = hp.max_positions;
    if (hp.frame_len < 1 || T < 0) return static_cast<int32_t>(P);
    const uint64_t G = static_cast<uint64_t>(T) * 4u * static_cast<uint64_t>(hp.frame_len) * 13u / 32000u + 24u;
    if (G < 1 || G >= static_cast<uint64_t>(P)) return static_cast<int32_t>(P);
    return static_cast<int32_t>(G);
}

velora_status decode_from_kv_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T,
                                   bool dump_first_step, bool quiet) {
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    // The cross projection must already be in the cache; without it, or with no frames, the
    // decoder would have nothing to attend to.
    if (!s.kv.cross_ready || T < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (!ensure_sched(s, m)) return VELORA_ERR_BACKEND;
    const MoonshineStreamingHParams &hp = m.hparams;
    s.truncated = s.repetition = false;
    const velora_log_level level = quiet ? VELORA_LOG_DEBUG : VELORA_LOG_WARNING;
    const int64_t start = now_us();
    // The cache may hold fewer positions than the budget allows, so the smaller of the two is the
    // limit.
    const int32_t G = std::min(token_budget(hp, T), s.kv.n_ctx);
    // Dumps need both the caller's wish and debugging switched on.
    const bool dump = dump_first_step && debug::enabled();

    int32_t first = 0;
    if (velora_status st = first_step(s, m, T, dump, first)) return st;
    std::vector<int32_t> tokens;
    decode::StopReason reason = decode::StopReason::end_token;
    decode::StepDecoder decoder = step_decoder(s, m, T, dump);
    decode::GreedyParams params;
    params.end_token = hp.eos_token_id;
    params.position_cap = G;
    params.repetition_guard = true;
    params.tag = k_tag;
    params.level = level;
    if (velora_status st =
            decode::run_greedy_steps(s, decoder, params, decode::GreedyHooks{}, first, tokens, reason, &s.kv))
        return st;
    if (reason == decode::StopReason::repetition) s.truncated = s.repetition = true;
    if (reason == decode::StopReason::budget) {
        s.truncated = true;
        // Logged before the trim below, so the count is that of the tokens decoded and may be
        // higher than in the result.
        log_msg(level,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                "transcript may be incomplete. See velora_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), G < hp.max_positions ? "generation budget" : "position cap", G);
        trim_repetition_at_budget_stop(tokens, k_tag, level);
    }
    // Reached only on success, so a failed decode adds nothing to the timing.
    s.decode_us += us_since(start);
    write_result(s, m, tokens);
    return VELORA_OK;
}

} // namespace moonshine_streaming
} // namespace velora
