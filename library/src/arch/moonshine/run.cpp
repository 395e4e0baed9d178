// The moonshine run hook: encode, project the cross keys and values, decode greedily to the end
// token or the position cap, build the result.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <utility>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/moonshine_run.h"
#include "arch/moonshine/run_parts.h"
#include "backend_kind.h"
#include "backend_plan.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "common/decode/step_decoder.h"
#include "common/moonshine_decoder/step_dump.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "repetition.h"
#include "result_builder.h"

namespace velora {
namespace moonshine {
namespace {

constexpr const char *k_run = "moonshine run";
// Positions the KV cache starts with (the first window of the reusable step graph); it grows with
// the decode up to the decoder's positions, so a short transcript holds only what it uses.
constexpr int32_t k_initial_positions = 64;
// Scheduler nodes of the decoding phase: the decoder graphs' node capacity, which holds the nodes and
// leafs (weights, inputs) of a decoder of up to 32 layers; a deeper one gets the default size.
size_t decoder_sched_nodes(const MoonshineHParams &hp) { return hp.dec_n_layers <= 32 ? 8192 : 16384; }

// Returns the status so that a failing step can log and leave in one statement;
// report_step_failure uses it for the log line alone.
velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "moonshine run: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

using debug::dump_taps;
using debug::mark_taps;
using debug::Tap;

const Tap k_encoder_stem_taps[] = {{"enc.audio.in", "encoder.audio.in"},
                                   {"enc.conv1.out", "encoder.conv1"},
                                   {"enc.groupnorm.out", "encoder.groupnorm"},
                                   {"enc.conv2.out", "encoder.conv2"},
                                   {"enc.conv3.out", "encoder.conv3"}};
const Tap k_decoder_embed_taps[] = {{"dec.token_emb", "decoder.embedding"}, {"dec.embed_sum", "decoder.embed_sum"}};
const Tap k_decoder_head_taps[] = {{"dec.out_before_head", "decoder.output_before_head"},
                                   {"dec.logits_raw", "decoder.logits_raw"},
                                   {"dec.logits", "decoder.logits"}};

// Builds two names per block: index 0 on the encoder side is dumped from "enc.block.0.out" under
// the stage "encoder.block0.out". The tensors come from the graph record, so no lookup by name is
// needed.
void dump_blocks(const std::vector<ggml_tensor *> &blocks, const char *side, const char *stage_side) {
    char name[64], stage[64];
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::snprintf(name, sizeof name, "%s.block.%zu.out", side, i);
        std::snprintf(stage, sizeof stage, "%s.block%zu.out", stage_side, i);
        debug::dump_tensor(name, blocks[i], stage);
    }
}

void dump_encoder_taps(const MoonshineEncoderGraph &g) {
    dump_taps(g.graph, k_encoder_stem_taps);
    dump_blocks(g.block_outputs, "enc", "encoder");
    debug::dump_graph_tensor(g.graph, "enc.final", "encoder.final");
}

void dump_decoder_taps(const MoonshineDecoderGraph &g) {
    dump_taps(g.graph, k_decoder_embed_taps);
    dump_blocks(g.block_outputs, "dec", "decoder");
    dump_taps(g.graph, k_decoder_head_taps);
}

// Makes the session's cache ready for a clip of t_enc encoder frames, keeping the existing
// allocation when it fits. Must run before project_cross, which writes into it.
velora_status prepare_cache(MoonshineSession &s, const MoonshineModel &m, int32_t t_enc) {
    decode::EncDecKvCache &kv = s.kv;
    // The cross rows are sized by the frame count, so a clip of another length needs a new cache,
    // as does one laid out for several sequences. The self-attention rows are not compared: a
    // cache that grew in an earlier run keeps its size.
    if (kv.ctx != nullptr && kv.n_seq == 1 && kv.n_cross == t_enc) {
        // Resetting the counters is enough to forget the previous transcript. The cross rows still
        // belong to the previous clip, so they are marked not ready until project_cross has
        // rewritten them.
        kv.n_past[0] = kv.n_past[1] = 0;
        kv.cross_ready = false;
        return VELORA_OK;
    }
    kv.free();
    const MoonshineHParams &hp = m.hparams;
    // A model with 194 positions starts with 64 rows, one with 48 positions starts with 48.
    if (!decode::kv_cache_init(kv, m.plan.primary, std::min(hp.max_positions, k_initial_positions), t_enc,
                               hp.dec_d_model, hp.dec_n_layers, kv_cache_type(s), k_family))
        return oom("KV cache allocation failed");
    return VELORA_OK;
}

// Grows the cache to hold `rows` positions: to twice its rows, or more when asked, at most the
// decoder's positions.
velora_status reserve_positions(MoonshineSession &s, const MoonshineModel &m, int32_t rows) {
    const MoonshineHParams &hp = m.hparams;
    if (rows <= s.kv.n_ctx) return VELORA_OK;
    // With 194 positions and 64 rows, a request for 65 gives max(65, 128) = 128; a later request
    // for 129 gives max(129, 256) = 256, capped to 194. Doubling keeps the number of reallocations
    // small.
    const int32_t want = std::min(hp.max_positions, std::max(rows, 2 * s.kv.n_ctx));
    // rows exceeds want just when the request is beyond max_positions; that refusal is reported
    // the same way as a failed allocation.
    if (rows > want || !decode::kv_cache_grow(s.kv, m.plan.primary, want, hp.dec_d_model, hp.dec_n_layers, k_family))
        return oom("KV cache allocation failed");
    return VELORA_OK;
}

velora_status project_cross(MoonshineSession &s, const MoonshineModel &m, int32_t t_enc) {
    // The encoder's compute buffers are not held while decoding: a scheduler of the decoder graphs'
    // node capacity takes over.
    if (!graph_exec::renew_scheduler(s, m.plan, k_family, decoder_sched_nodes(m.hparams))) return VELORA_ERR_BACKEND;
    // Graph contexts are rebuilt per phase: from here on the encoder graph's tensors must not be
    // used, which is why its output was copied to enc_host first.
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross)) return oom("compute context allocation failed (cross_kv)");
    MoonshineDecoderGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, t_enc);
    // No log line here, since the builder has already written one.
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 2)) return oom("cross_kv graph allocation failed");
    // Inputs are written after allocation, because a tensor has no memory behind it before that.
    graph_exec::set_input_f32(g.encoder_out, s.enc_host);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine run: cross_kv compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Set after a successful compute, so a failed projection leaves the cache marked as not ready.
    s.kv.cross_ready = true;
    return VELORA_OK;
}

// The start token through a fresh decoder graph at position 0 (log-softmax output, the arg-max taken
// on the host); `next` gets the chosen token.
velora_status decode_first(MoonshineSession &s, const MoonshineModel &m, int32_t token, int32_t t_enc, int32_t &next) {
    const bool dump = debug::enabled();
    // Lives outside the build callback and is captured by reference, so that the marking hook and
    // the dump after the prefill can still reach the block outputs.
    MoonshineDecoderGraph g;
    decode::PrefillHooks hooks;
    hooks.build = [&](ggml_context *ctx, int32_t n) {
        // Position 0 means no cached rows are attended yet; the keys and values of this token
        // become row 0 of the cache.
        g = build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, n, 0, t_enc, false, s.dec_flash);
        return decode::PrefillIO{g.graph, g.token_ids, g.pos_ids, g.causal_mask, nullptr, g.output, nullptr};
    };
    // Taps have to be marked between building and allocating, so that their contents can still be
    // read once the graph has run.
    if (dump)
        hooks.before_alloc = [&g](const decode::PrefillIO &) {
            mark_taps(g.graph, k_decoder_embed_taps);
            mark_taps(g.graph, k_decoder_head_taps);
            for (ggml_tensor *t : g.block_outputs)
                debug::mark_tensor_for_dump(t);
        };
    hooks.report_failure = [](decode::StepFailure failure, int) { report_step_failure(failure, false, 0); };
    const decode::PrefillSetup setup{k_family, k_ctx_token, 3, t_enc};
    decode::PrefillIO io;
    if (velora_status st = decode::run_prompt_prefill(s, setup, hooks, {token}, io)) return st;
    if (dump) dump_decoder_taps(g);
    next = decode::chosen_token(nullptr, io.logits, 0);
    // One row is now filled, and step_decoder is started with the matching n_past of 1.
    s.kv.n_past[0] = s.kv.n_past[1] = 1;
    return VELORA_OK;
}

// Fresh graphs per token where dumps need them and on the backends the plan keeps them for, except
// the CPU: there the reusable step graph's cache attention skips the window's closed rows, and one
// graph serves the whole decode.
bool fresh_step_graphs(const BackendPlan &plan) {
    // The testing switch wins over both the plan and the backend kind.
    if (graph_exec::testing::force_fresh_steps) return true;
    return graph_exec::per_step_graphs(plan) && (debug::enabled() || plan.primary_kind != backend_kind_cpu);
}

// Wires the generic step decoder to this family's graphs. The hooks hold references to s and m, so
// both must outlive the returned decoder.
decode::StepDecoder step_decoder(MoonshineSession &s, const MoonshineModel &m, int32_t t_enc, int32_t n_past) {
    const MoonshineHParams &hp = m.hparams;
    decode::StepDecoderSetup setup;
    setup.tag = k_run;
    setup.family = k_family;
    setup.per_step = fresh_step_graphs(m.plan);
    setup.fresh_ctx_bytes = k_ctx_token;
    setup.reused_ctx_bytes = k_ctx_step;
    setup.fresh_site = 4;
    setup.reused_site = 5;
    // The first window may not exceed the rows the cache holds now; later windows can widen up to
    // window_cap, with reserve_positions growing the cache.
    setup.initial_window = std::min(step_span(hp.max_positions), s.kv.n_ctx);
    setup.window_cap = hp.max_positions;
    setup.cross_visible = t_enc;
    decode::StepDecoderHooks hooks;
    hooks.reserve = [&s, &m](int32_t rows) { return reserve_positions(s, m, rows); };
    hooks.build_fresh = [&s, &m, t_enc](ggml_context *ctx, int32_t past) {
        // One token per graph with argmax on, so the best token is computed in the graph and the
        // full logits need not be scanned on the host.
        return decode::fresh_step_io(
            build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, 1, past, t_enc, true, s.dec_flash));
    };
    hooks.build_reused = [&s, &m, t_enc](ggml_context *ctx, int32_t window) {
        return decode::reused_step_io(build_step_graph(ctx, m.weights, m.hparams, s.kv, window, t_enc, s.dec_flash));
    };
    hooks.report_failure = [](decode::StepFailure failure, bool reused, int32_t past, int) {
        report_step_failure(failure, reused, past);
    };
    if (debug::enabled()) moonshine_decoder::add_raw_logits_dump(hooks);
    return decode::StepDecoder(s, setup, std::move(hooks), n_past);
}

// Greedy decoding from the first token, one fresh graph per token or one reusable step graph.
velora_status decode_steps(MoonshineSession &s, const MoonshineModel &m, int32_t t_enc, int32_t first,
                           std::vector<int32_t> &tokens, decode::StopReason &reason) {
    const MoonshineHParams &hp = m.hparams;
    // The 1 is the row decode_first wrote for the start token. Starting elsewhere would overwrite
    // that row or attend to one that was never filled.
    decode::StepDecoder decoder = step_decoder(s, m, t_enc, 1);
    decode::GreedyParams params;
    params.end_token = hp.eos_token_id;
    // The cap equals the cache's largest size, so reserve_positions is not asked for more rows
    // than the decoder has positions.
    params.position_cap = hp.max_positions;
    params.repetition_guard = true;
    params.tag = k_run;
    return decode::run_greedy_steps(s, decoder, params, decode::GreedyHooks{}, first, tokens, reason, &s.kv);
}

} // namespace

int32_t step_span(int32_t positions) { return decode::power_of_two_window(64, positions); }

// Turns a failure kind into a log line and leaves the status to the caller.
void report_step_failure(decode::StepFailure failure, bool reused, int32_t n_past) {
    switch (failure) {
    case decode::StepFailure::context:
        oom("compute context allocation failed (step)");
        return;
    case decode::StepFailure::build:
        // A fresh graph's builder is silent here because its refusal is already logged; for the
        // reused graph this line names the step that failed.
        if (reused) log_msg(VELORA_LOG_ERROR, "moonshine run: build_step_graph failed");
        return;
    case decode::StepFailure::alloc:
        oom("step graph allocation failed");
        return;
    case decode::StepFailure::compute:
        log_msg(VELORA_LOG_ERROR, "moonshine run: %s compute failed (n_past=%d)", reused ? "step" : "decoder", n_past);
        return;
    }
}

// Runs one clip through the encoder and leaves the output in host memory, with t_enc set on
// success alone. It serves single runs and batch clips; batch_clip changes the wording of one
// error and suppresses another.
velora_status encode_clip(MoonshineSession &s, const MoonshineModel &m, const float *pcm, int n_samples,
                          std::vector<float> &out, int32_t &t_enc, const char *tag, bool batch_clip) {
    // Refused before any context or scheduler is touched, so a clip that is too short costs
    // nothing.
    if (!stem_takes(m.hparams, n_samples)) return VELORA_ERR_AUDIO_TOO_SHORT;
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder)) {
        log_msg(VELORA_LOG_ERROR, "%s: compute context allocation failed%s — out of memory.", tag,
                batch_clip ? "" : " (encoder)");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    MoonshineEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n_samples, s.enc_flash);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr || g.T_enc < 1) return VELORA_ERR_GGUF_LOAD;
    const bool dump = debug::enabled();
    if (dump) {
        mark_taps(g.graph, k_encoder_stem_taps);
        for (ggml_tensor *t : g.block_outputs)
            debug::mark_tensor_for_dump(t);
    }
    if (!graph_exec::ensure_scheduler(s, m.plan, k_family)) return VELORA_ERR_BACKEND;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 1)) {
        log_msg(VELORA_LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", tag);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Copies the samples into the allocated input, whose length was fixed to n_samples when the
    // graph was built; another clip length needs another graph.
    ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
    for (int32_t i = 0; i < g.T_enc; ++i)
        pos[static_cast<size_t>(i)] = i;
    graph_exec::set_input_i32(g.pos_ids, pos);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        if (!batch_clip) log_msg(VELORA_LOG_ERROR, "%s: encoder compute failed", tag);
        return VELORA_ERR_BACKEND;
    }
    if (dump) dump_encoder_taps(g);
    // Reads the result back before the caller moves on to the decoder phase, where the compute
    // buffers holding g.output are given up.
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), out);
    t_enc = g.T_enc;
    return VELORA_OK;
}

// Runs the phases in a fixed order: encode, prepare the cache, project the cross rows, decode the
// start token, then step greedily. Each phase needs what the one before left in the session, and
// the first failure ends the run before a result is stored.
velora_status moonshine_run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    (void)params;
    // The checks short-circuit from left to right, so base->model is looked at once base is known,
    // and the arch match makes the casts below valid.
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    MoonshineSession &s = static_cast<MoonshineSession &>(*base);
    const MoonshineModel &m = static_cast<const MoonshineModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    // Drops the previous run's result, so an early return cannot leave an old transcript looking
    // like this clip's.
    s.clear_result();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const int64_t start = now_us();

    int32_t t_enc = 0;
    if (velora_status st = encode_clip(s, m, pcm, n_samples, s.enc_host, t_enc, k_run, false)) return st;
    s.n_enc_frames = t_enc;
    if (velora_status st = prepare_cache(s, m, t_enc)) return st;
    if (velora_status st = project_cross(s, m, t_enc)) return st;
    // Encode time includes cache preparation and the cross projection, not the encoder alone.
    s.encode_us = us_since(start);

    const MoonshineHParams &hp = m.hparams;
    const int64_t decode_start = now_us();
    std::vector<int32_t> tokens;
    int32_t first = 0;
    if (velora_status st = decode_first(s, m, hp.decoder_start_token_id, t_enc, first)) return st;
    decode::StopReason reason = decode::StopReason::end_token;
    if (velora_status st = decode_steps(s, m, t_enc, first, tokens, reason)) return st;
    // Repetition sets both flags, while running out of positions sets truncated alone; the status
    // order at the end depends on this.
    if (reason == decode::StopReason::repetition) s.truncated = s.repetition = true;
    if (reason == decode::StopReason::budget) {
        s.truncated = true;
        log_msg(VELORA_LOG_WARNING,
                "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "velora_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), hp.max_positions);
        // A loop can still be in progress when the cap cuts it off, so the tail is checked for
        // repeats before the text is built.
        trim_repetition_at_budget_stop(tokens, k_run, VELORA_LOG_WARNING);
    }
    s.decode_us = us_since(decode_start);

    velora_session::ResultSet r;
    fill_untimed_result(r, m.vocab, tokens);
    // Stored before the flags are turned into a status, so the caller can read the partial
    // transcript even when the run reports repetition or truncation.
    s.result = std::move(r);
    // Tested first because truncated is also true in this case and would hide the more specific
    // status.
    if (s.repetition) return VELORA_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VELORA_ERR_OUTPUT_TRUNCATED;
    return VELORA_OK;
}

} // namespace moonshine
} // namespace velora
