/*
 * Turns one encoded window into tokens by trying the run's temperatures in order until an attempt
 * is accepted or judged silent. The cache's cross rows must already be filled by
 * prepare_cross_attention; each Attempt then rewinds the self rows, runs the whole prompt, picks
 * the first token from the last logits row and steps one token at a time. The attempts share the
 * session's cache and the caller's random generator, so they must run one after another.
 * detect_language stands apart: it runs a one-token prompt on a graph that takes no cache.
 */
#include "arch/whisper/decode_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/whisper/compression.h"
#include "arch/whisper/compute.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/perf.h"
#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/timestamp_rules.h"
#include "arch/whisper/token_choice.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_session.h"
#include "backend_kind.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "common/decode/step_decoder.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

// Stands for a suppressed logit, and for the average of an attempt that chose nothing.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// Attention mask value for hidden positions; softmax turns it into a zero weight.
constexpr float k_masked = -1e9f;
// Token budget of one attempt; it also sizes the step window, so raising it enlarges the step
// graph.
constexpr int k_max_steps = 256;
// The reusable step graph's window: a power of two of at least this, room for the prompt and every step.
constexpr int32_t k_step_window_floor = 256;

// The raw logits of a decoder graph when it keeps them (a prompt graph), else its output.
ggml_tensor *raw_logits_of(const WhisperDecoderGraph &g) {
    // The lookup is by name and yields NULL when the graph has no such tensor, so renaming it in
    // the builder would silently switch callers to the output.
    ggml_tensor *raw = ggml_graph_get_tensor(g.graph, "dec.logits_raw");
    return raw != nullptr ? raw : g.output;
}

// The timer of a decoding phase: the prompt pass's or a step's.
WhisperPerfTimerId phase_timer(decode::StepPhase phase, bool prompt) {
    switch (phase) {
    case decode::StepPhase::build:
        return prompt ? perf_prompt_build : perf_step_build;
    case decode::StepPhase::alloc:
        return prompt ? perf_prompt_alloc : perf_step_alloc;
    case decode::StepPhase::compute:
        break;
    }
    // Compute breaks out of the switch to land here.
    return prompt ? perf_prompt_compute : perf_step_compute;
}

// One attempt at one temperature: prefill, token choice, step loop.
class Attempt {
  public:
    // Keeps references to everything but t_enc, so the session, settings, prompt and generator
    // must outlive the attempt. The granule is 32 on Metal with flash attention and 1 otherwise.
    Attempt(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, const std::vector<int32_t> &D,
            int t_enc, std::mt19937 &gen)
        : s_(s), m_(m), rs_(rs), D_(D), t_enc_(t_enc), gen_(gen),
          granule_(m.plan.primary_kind == backend_kind_metal && s.dec_flash ? 32 : 1) {}

    // Fills the attempt's fields of `out`; reads the no-speech probability when asked.
    velora_status run(float temperature, size_t prev_len, bool want_no_speech, WindowDecode &out, double &sum,
                      int64_t &count);

  private:
    decode::PrefillHooks prefill_hooks();
    velora_status prefill(std::vector<float> &last_row, size_t prev_len, bool want_no_speech, float &no_speech);
    decode::StepDecoder step_decoder() const;

    WhisperSession &s_;
    const WhisperModel &m_;
    const WhisperRunSettings &rs_;
    const std::vector<int32_t> &D_;
    const int t_enc_;
    std::mt19937 &gen_;
    const int granule_;
    // Number of cache rows filled so far; prefill sets it to the prompt length, and step_decoder
    // reads it.
    int32_t n_past_ = 0;
};

// Adapts the cached decoder graph to the shared prompt pass: n tokens written from cache row 0,
// with raw logits kept for every prompt position so that prefill can read two different rows.
decode::PrefillHooks Attempt::prefill_hooks() {
    decode::PrefillHooks hooks;
    hooks.build = [this](ggml_context *ctx, int32_t n) {
        const WhisperDecoderGraph g =
            build_decoder_graph_kv(ctx, m_.weights, m_.hparams, s_.kv, n, 0, t_enc_, granule_, false, s_.dec_flash);
        decode::PrefillIO io;
        io.graph = g.graph;
        // The inputs stay NULL when the build failed; the tensors are only looked up in a graph
        // that exists.
        if (g.graph == nullptr || g.output == nullptr) return io;
        io.tokens = g.token_ids;
        io.positions = ggml_graph_get_tensor(g.graph, "dec.pos_ids");
        io.causal_mask = g.causal_mask;
        io.cross_mask = g.cross_mask;
        io.logits = raw_logits_of(g);
        return io;
    };
    // Marking must come before allocation: the allocator may otherwise hand the logits' memory to
    // a later node, and the reads after compute would see overwritten values.
    hooks.before_alloc = [](const decode::PrefillIO &io) { ggml_set_output(io.logits); };
    WhisperPerf &perf = s_.perf;
    hooks.timed = [&perf](decode::StepPhase phase, int64_t us) { perf_add(perf, phase_timer(phase, true), us); };
    hooks.report_failure = [](decode::StepFailure failure, int status) {
        if (failure == decode::StepFailure::alloc)
            log_msg(VELORA_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
        if (failure == decode::StepFailure::compute)
            log_msg(VELORA_LOG_ERROR, "whisper run: prompt compute failed (%d)", status);
    };
    return hooks;
}

// Runs the prompt, then reads the row that chooses the first token and, if asked, the no-speech
// probability. no_speech is left untouched when the run has no usable no_ts id.
velora_status Attempt::prefill(std::vector<float> &last_row, size_t prev_len, bool want_no_speech, float &no_speech) {
    const int n = static_cast<int>(D_.size());
    const decode::PrefillSetup setup{k_family, k_ctx_prefill, 3, t_enc_, k_masked};
    decode::PrefillIO io;
    if (velora_status st = decode::run_prompt_prefill(s_, setup, prefill_hooks(), D_, io)) return st;
    n_past_ = n;
    // Both counters move together, so the next token goes to the row right after the prompt.
    s_.kv.n_past[0] = s_.kv.n_past[1] = n_past_;
    PerfScope read(s_.perf, perf_prompt_read);
    const int64_t V = rs_.V;
    // The id read is no_ts - 1, so no_ts must lie in 1..V for the index to fall inside a row of V
    // logits.
    if (want_no_speech && rs_.no_ts >= 1 && rs_.no_ts <= V) {
        std::vector<float> row;
        // Row prev_len belongs to the start token, which follows the previous text. With prev_len
        // 3 and a prompt of 7 ids, this reads row 3, while the first token is chosen from row 6.
        graph_exec::read_f32(io.logits, static_cast<int64_t>(prev_len) * V, V, row);
        no_speech = softmax_probability(row, rs_.no_ts - 1);
    }
    graph_exec::read_f32(io.logits, static_cast<int64_t>(n - 1) * V, V, last_row);
    return VELORA_OK;
}

// Builds the decoder for the tokens after the prompt. It must be called after prefill, because
// both the window and the starting row come from n_past_. The hooks capture this, so the decoder
// must not outlive the attempt.
decode::StepDecoder Attempt::step_decoder() const {
    decode::StepDecoderSetup setup;
    setup.tag = "whisper run";
    setup.family = k_family;
    // The plan decides between a graph built anew for each step and one reused graph; hooks for
    // both are supplied.
    setup.per_step = graph_exec::per_step_graphs(m_.plan);
    setup.fresh_ctx_bytes = k_ctx_step;
    setup.reused_ctx_bytes = k_ctx_step_graph;
    setup.fresh_site = 4;
    setup.reused_site = 5;
    // A prompt of 4 needs 4 + 256 = 260 rows, which rounds up to 512; a text context of 448 then
    // cuts the window to 448.
    setup.initial_window =
        std::min(decode::power_of_two_window(k_step_window_floor, n_past_ + k_max_steps), rs_.n_text_ctx);
    // With the cap equal to the start, the window never has to grow during the attempt.
    setup.window_cap = setup.initial_window;
    setup.cross_visible = t_enc_;
    setup.masked = k_masked;
    decode::StepDecoderHooks hooks;
    // The fresh graph has n_past fixed at build time, so it serves one step only and has no kv_row
    // input.
    hooks.build_fresh = [this](ggml_context *ctx, int32_t n_past) {
        const WhisperDecoderGraph g =
            build_decoder_graph_kv(ctx, m_.weights, m_.hparams, s_.kv, 1, n_past, t_enc_, granule_, true, s_.dec_flash);
        decode::StepGraphIO io;
        io.graph = g.graph;
        io.token = g.token_ids;
        // ggml_graph_get_tensor reads through the graph pointer, so a failed build must not reach
        // it.
        io.position = g.graph != nullptr ? ggml_graph_get_tensor(g.graph, "dec.pos_ids") : nullptr;
        io.self_mask = g.causal_mask;
        io.cross_mask = g.cross_mask;
        io.logits = g.output;
        return io;
    };
    hooks.build_reused = [this](ggml_context *ctx, int32_t window) {
        const WhisperStepGraph g = build_step_graph(ctx, m_.weights, m_.hparams, s_.kv, window, t_enc_, s_.dec_flash);
        decode::StepGraphIO io;
        io.graph = g.graph;
        io.token = g.token_id;
        io.position = g.pos_id;
        // The reused graph takes the cache row as an input, which lets the same graph write a
        // different row at each step.
        io.kv_row = g.kv_idx;
        io.self_mask = g.self_mask;
        io.cross_mask = g.cross_mask;
        io.logits = g.output;
        return io;
    };
    WhisperPerf &perf = s_.perf;
    hooks.timed = [&perf](decode::StepPhase phase, int64_t us) { perf_add(perf, phase_timer(phase, false), us); };
    return decode::StepDecoder(s_, setup, std::move(hooks), n_past_);
}

// Resets the attempt's outputs, runs the prompt, chooses the first token and hands the rest to the
// greedy loop. The temperature enters only through choose_token, so a sampled attempt uses the
// same loop as a greedy one.
velora_status Attempt::run(float temperature, size_t prev_len, bool want_no_speech, WindowDecode &out, double &sum,
                           int64_t &count) {
    out.tokens.clear();
    out.text.clear();
    out.ended_by_eot = false;
    sum = 0.0;
    count = 0;
    // Rewinding makes this attempt overwrite the self rows of the one before it; the cross rows do
    // not depend on the temperature and are kept.
    s_.kv.n_past[0] = s_.kv.n_past[1] = 0;
    std::vector<float> row;
    float no_speech = 0.0f;
    if (velora_status st = prefill(row, prev_len, want_no_speech, no_speech)) return st;
    // Later attempts do not ask for the probability, so the value from the first one stays in out
    // and is judged again.
    if (want_no_speech) out.no_speech_prob = no_speech;
    // The prompt's last row already yields a token, so the step loop starts from it instead of
    // computing a step first.
    const int32_t first = choose_token(s_, m_, rs_, row, out.tokens, true, temperature, gen_, sum, count);
    decode::StepDecoder decoder = step_decoder();
    decode::GreedyParams params;
    params.end_token = rs_.eot;
    params.token_budget = k_max_steps;
    params.position_cap = rs_.n_text_ctx;
    decode::GreedyHooks hooks;
    // row is reused at each step and overwritten by the read, which matters because choose_token
    // masks it in place. The inner scope ends the read timer before the choice starts its own.
    hooks.choose = [&](const decode::StepGraphIO &io) {
        {
            PerfScope read(s_.perf, perf_step_read);
            graph_exec::read_f32(io.logits, 0, rs_.V, row);
        }
        return choose_token(s_, m_, rs_, row, out.tokens, false, temperature, gen_, sum, count);
    };
    // Runs for kept tokens, so out.text follows out.tokens without the timestamps.
    hooks.kept = [&](int32_t id) { record_text(rs_, id, out.text); };
    decode::StopReason reason = decode::StopReason::budget;
    if (velora_status st = decode::run_greedy_steps(s_, decoder, params, hooks, first, out.tokens, reason, &s_.kv))
        return st;
    n_past_ = decoder.n_past();
    out.ended_by_eot = reason == decode::StopReason::end_token;
    return VELORA_OK;
}

} // namespace

// Masks come before the choice and the log-probability is taken from the masked row, so the
// average reflects the allowed tokens only. row is changed in place and must be read afresh before
// another choice.
int32_t choose_token(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, std::vector<float> &row,
                     const std::vector<int32_t> &T, bool first, float t, std::mt19937 &gen, double &sum,
                     int64_t &count) {
    WhisperPerf &perf = s.perf;
    PerfScope host(perf, first ? perf_prompt_host : perf_step_host);
    {
        PerfScope suppress(perf, first ? perf_prompt_suppress : perf_step_suppress);
        const int32_t V = static_cast<int32_t>(row.size());
        // Ids outside the row are ignored, so a suppression list may name tokens that this
        // vocabulary lacks.
        for (int32_t id : m.hparams.suppress_tokens)
            if (id >= 0 && id < V) row[static_cast<size_t>(id)] = k_neg_inf;
        if (first)
            for (int32_t id : m.hparams.begin_suppress_tokens)
                if (id >= 0 && id < V) row[static_cast<size_t>(id)] = k_neg_inf;
    }
    {
        PerfScope rules(perf, first ? perf_prompt_ts : perf_step_ts);
        // Runs after suppression and sees T, the tokens chosen so far, since which timestamps are
        // allowed depends on them.
        apply_whisper_timestamp_rules(row, T, rs.timestamps, rs.no_ts, rs.ts_begin, rs.V, rs.eot, rs.max_initial_index);
    }
    int32_t id = 0;
    float lp = 0.0f;
    // Written as a negation so that NaN as well as zero and negative temperatures take the greedy
    // path, which never draws from gen.
    if (!(t > 0.0f)) {
        PerfScope sample(perf, first ? perf_prompt_sample : perf_step_sample);
        id = sample_argmax_and_logprob(row, lp);
    } else {
        {
            PerfScope sample(perf, first ? perf_prompt_sample : perf_step_sample);
            id = sample_from_logits(row, t, gen, &s.sample_scratch);
        }
        PerfScope logprob(perf, first ? perf_prompt_logprob : perf_step_logprob);
        lp = logprob_of_token_hf(row, id);
    }
    // An end-of-text choice is counted too although it is not kept in T, so count can be one more
    // than the number of tokens.
    sum += lp;
    count += 1;
    return id;
}

// The unsigned cast turns a negative id into a huge value, which fails the upper bound. Timestamps
// are excluded by their own range.
void record_text(const WhisperRunSettings &rs, int32_t id, std::vector<int32_t> &X) {
    const bool ts = id >= rs.ts_begin && id < rs.V;
    if (static_cast<uint32_t>(id) <= k_last_text_id && !ts) X.push_back(id);
}

void record_token(const WhisperRunSettings &rs, int32_t id, std::vector<int32_t> &T, std::vector<int32_t> &X) {
    T.push_back(id);
    record_text(rs, id, X);
}

AttemptVerdict judge_attempt(float avg_logprob, float compression_ratio, float no_speech_prob,
                             const velora_whisper_run_ext &ext) {
    if (avg_logprob < ext.logprob_threshold && no_speech_prob > ext.no_speech_threshold) return AttemptVerdict::skip;
    if (avg_logprob >= ext.logprob_threshold && compression_ratio <= ext.compression_ratio_threshold)
        return AttemptVerdict::accept;
    return AttemptVerdict::retry;
}

float average_logprob(double sum, int64_t count) {
    // Minus infinity falls below any finite threshold, so an empty attempt cannot be accepted, and
    // there is no division by zero.
    return count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : k_neg_inf;
}

// The tokens exclude the end token, so it is put back on a copy before measuring; the caller's
// list stays as it is.
float attempt_compression_ratio(const std::vector<int32_t> &tokens, bool ended_by_eot, int32_t eot, int32_t V) {
    if (!ended_by_eot) return compute_compression_ratio_hf(tokens, V);
    std::vector<int32_t> ids = tokens;
    ids.push_back(eot);
    return compute_compression_ratio_hf(ids, V);
}

velora_status detect_language(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, int t_enc,
                              int32_t &lang_token, std::string &code) {
    lang_token = -1;
    code.clear();
    const int64_t n_state = s.enc_out.n_state;
    // The encoder output goes through host memory because this graph takes it as an input rather
    // than reading the session's tensor.
    graph_exec::read_f32(s.enc_out.tensor, 0, n_state * t_enc, s.enc_out_host);
    if (!graph_exec::ensure_compute_ctx(s, k_ctx_prefill)) return VELORA_ERR_OUT_OF_MEMORY;
    WhisperDecoderGraph g = build_decoder_prefill_graph(s.graph_ctx, m.weights, m.hparams, 1, t_enc, s.dec_flash);
    if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
    ggml_tensor *raw = raw_logits_of(g);
    ggml_set_output(raw);
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 2)) {
        log_msg(VELORA_LOG_ERROR, "whisper run: alloc_graph failed (language detection)");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    graph_exec::set_input_i32(g.token_ids, {rs.sot});
    graph_exec::set_input_f32(g.encoder_out, s.enc_out_host);
    // A single token sees only itself, so the causal mask is one zero, where the graph has a mask
    // at all.
    if (g.causal_mask != nullptr) graph_exec::set_input_f32(g.causal_mask, {0.0f});
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "whisper run: language detection compute failed (%d)", static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    std::vector<float> row;
    graph_exec::read_f32(raw, 0, rs.V, row);
    // best indexes the language list, not the vocabulary, so that it can also select the code. The
    // strict comparison lets the earlier entry win a tie.
    int best = -1;
    for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
        const int32_t id = m.language_token_ids[i];
        if (id < 0 || id >= rs.V) continue;
        if (best < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(m.language_token_ids[best])])
            best = static_cast<int>(i);
    }
    if (best >= 0) {
        lang_token = m.language_token_ids[static_cast<size_t>(best)];
        // The code stays empty when the code list is shorter than the token list.
        if (static_cast<size_t>(best) < m.language_codes.size()) code = m.language_codes[best];
    }
    return VELORA_OK;
}

velora_status prepare_cross_attention(WhisperSession &s, const WhisperModel &m, int t_enc) {
    const WhisperHParams &hp = m.hparams;
    decode::EncDecKvCache &kv = s.kv;
    // The cache is reused only if it holds one sequence and its row counts match exactly; another
    // t_enc frees and rebuilds it.
    const bool fits =
        kv.ctx != nullptr && kv.n_seq == 1 && kv.n_ctx == hp.decoder.max_target_positions && kv.n_cross == t_enc;
    if (!fits) {
        kv.free();
        if (!decode::kv_cache_init(kv, m.plan.primary, hp.decoder.max_target_positions, t_enc, hp.decoder.d_model,
                                   hp.decoder.n_layers, kv_cache_type(m, s), k_family)) {
            log_msg(VELORA_LOG_ERROR, "whisper run: KV cache init failed");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    // Cleared before the work and set only after a successful compute, so a failure on the way
    // leaves the cache marked as not ready.
    kv.cross_ready = false;
    if (!graph_exec::ensure_compute_ctx(s, k_ctx_encoder)) {
        log_msg(VELORA_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    PerfScope build(s.perf, perf_cross_build);
    WhisperDecoderGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, hp, kv, s.enc_out.tensor, t_enc);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    build.stop();
    {
        PerfScope alloc(s.perf, perf_cross_alloc);
        if (!graph_exec::alloc_graph(s, g.graph, k_family, 6)) {
            log_msg(VELORA_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    PerfScope compute(s.perf, perf_cross_compute);
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    kv.cross_ready = true;
    return VELORA_OK;
}

// Climbs the ladder until an attempt is accepted or skipped. An error ends the window at once,
// without trying the next temperature.
velora_status decode_window(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs,
                            const std::vector<int32_t> &D, size_t prev_len, int t_enc, std::mt19937 &gen,
                            WindowDecode &out) {
    out = WindowDecode{};
    for (size_t k = 0; k < rs.ladder.size(); ++k) {
        const float t = rs.ladder[k];
        Attempt attempt(s, m, rs, D, t_enc, gen);
        double sum = 0.0;
        int64_t count = 0;
        // The no-speech probability is asked for at k == 0 only: the prompt logits are the same at
        // every temperature.
        if (velora_status st = attempt.run(t, prev_len, k == 0, out, sum, count)) return st;
        out.temperature = t;
        out.temperature_index = static_cast<int32_t>(k);
        out.avg_logprob = average_logprob(sum, count);
        out.compression_ratio = attempt_compression_ratio(out.tokens, out.ended_by_eot, rs.eot, rs.V);
        const AttemptVerdict v = judge_attempt(out.avg_logprob, out.compression_ratio, out.no_speech_prob, rs.ext);
        if (v == AttemptVerdict::skip) {
            // A skipped window drops its tokens and text but keeps its scores and temperature for
            // the caller.
            out.skipped = true;
            out.tokens.clear();
            out.text.clear();
            return VELORA_OK;
        }
        if (v == AttemptVerdict::accept) return VELORA_OK;
    }
    // When every temperature was judged a retry, the last attempt stands, with its tokens and
    // scores.
    return VELORA_OK;
}

} // namespace whisper
} // namespace velora
