// The moss run hook: encoder and adaptor, the prompt with its time-marked audio span, the prefill with
// the audio rows at the placeholders, greedy decoding and the parsed transcript.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/moss/audio_span.h"
#include "arch/moss/encoder.h"
#include "arch/moss/op_profile.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run_parts.h"
#include "arch/moss/transcript.h"
#include "common/llm/greedy.h"
#include "common/llm/prefill_dump.h"
#include "common/llm/single_run.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace moss {
namespace {

constexpr const char *k_run = "moss run";
// Context sizes in bytes: 16 MiB for the prefill graphs and 8 MiB for a step graph.
constexpr uint64_t k_ctx_prefill = 16u << 20;
constexpr uint64_t k_ctx_step = 8u << 20;

// Separate accumulators, because run() points the scheduler callback at one for the encoder and at
// the other from prompt building onwards.
struct Profiles {
    OpProf encode;
    OpProf decode;
};

// The prompt (default suffix, or the terms' suffix), checked against the context C.
velora_status build_prompt(const MossModel &m, const velora_run_params *params, int32_t n_audio, int32_t C,
                           std::vector<int32_t> &prompt, std::vector<int32_t> &audio_pos) {
    const MossHParams &hp = m.hparams;
    // With terms the prompt is built twice: this default build measures the room, and the second
    // one replaces it.
    build_prompt_tokens(hp, n_audio, prompt, audio_pos);
    if (params != nullptr && params->n_vocabulary > 0) {
        std::vector<int32_t> suffix;
        size_t term_tokens = 0;
        // The default prompt already holds the instruction, so what remains is for the terms: a
        // context of 4096 and a default prompt of 1000 leave 4096 - 1000 - 256 = 2840 tokens.
        const int32_t budget = C - static_cast<int32_t>(prompt.size()) - k_generation_reserve;
        if (velora_status st = moss_prompt_suffix(m, params, budget, suffix, term_tokens)) return st;
        build_prompt_tokens(hp, n_audio, prompt, audio_pos, &suffix);
    }
    // The prefill places one encoder row at each recorded position. A different count would leave
    // rows unused or read beyond them.
    if (static_cast<int32_t>(audio_pos.size()) != n_audio) {
        log_msg(VELORA_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", audio_pos.size(), n_audio);
        return VELORA_ERR_GGUF_LOAD;
    }
    const int32_t T = static_cast<int32_t>(prompt.size());
    // Checked on the final prompt, since the rebuilt suffix can differ in length from the
    // estimate. A context of 4096 takes prompts of up to 3840 tokens. The sum is made in 64 bits
    // so that it cannot overflow.
    if (int64_t{C} < int64_t{T} + k_generation_reserve) {
        log_msg(VELORA_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
                T, k_generation_reserve, C);
        return VELORA_ERR_AUDIO_TOO_LONG;
    }
    return VELORA_OK;
}

struct DecodeTimes {
    int64_t prefill_us = 0;
    llm::GreedyStats steps;
    std::vector<int64_t> *step_us = nullptr; // each step's compute time, with perf
};

// The prefill's failure lines: a single graph's compute, or a chunk's allocation or compute.
bool report_prefill(llm::DecodeEvent e, int32_t chunk, int32_t n_chunks) {
    // Returns true once a line has been logged. With a single graph, an allocation failure is left
    // unreported here and gives false; with several chunks the events are told apart by stage.
    if (n_chunks <= 1) {
        if (e != llm::DecodeEvent::prefill_compute_failed) return false;
        log_msg(VELORA_LOG_ERROR, "moss run: prefill compute failed");
    } else if (e == llm::DecodeEvent::prefill_alloc_failed) {
        log_msg(VELORA_LOG_ERROR, "moss prefill: chunk %d/%d graph alloc failed", chunk, n_chunks);
    } else {
        log_msg(VELORA_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", chunk, n_chunks);
    }
    return true;
}

// The step loop's lines: its compute failure and the truncation warning.
bool report_step(llm::DecodeEvent e, int32_t a, int32_t) {
    if (e == llm::DecodeEvent::step_compute_failed) {
        log_msg(VELORA_LOG_ERROR, "moss step: graph compute failed");
        return true;
    }
    if (e == llm::DecodeEvent::truncated) {
        log_msg(VELORA_LOG_WARNING, "moss run: output truncated at %d tokens", a);
        return true;
    }
    return false;
}

// The prefill of the prompt with the audio rows at their placeholders, then greedy decoding.
velora_status decode(MossSession &s, const MossModel &m, const std::vector<int32_t> &prompt,
                     const std::vector<int32_t> &audio_pos, int32_t budget, std::vector<int32_t> &tokens,
                     llm::Stop &stop, DecodeTimes &times) {
    const MossHParams &hp = m.hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const llm::DecoderView view = decoder_view(m.weights, hp);
    // Holds raw pointers into the prompt, the session's audio rows and the positions, so these
    // vectors must not be resized until the prefill is done.
    const llm::SplicedPrompt sp{
        prompt.data(), T, s.audio_embd.data(), 0, static_cast<int32_t>(audio_pos.size()), false, audio_pos.data()};
    const int32_t chunk = causal_lm::prefill_chunk_size();
    // Runs before a graph is built, so a prompt that cannot fit the cache is refused with a
    // specific log line.
    if (velora_status st = check_prefill(s.kv, T, chunk)) return st;
    const bool dumping = debug::enabled();
    if (T > chunk) {
        if (dumping)
            log_msg(VELORA_LOG_WARNING,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
        // The chunk count rounds up: 1000 tokens in chunks of 512 give (1000 + 511) / 512 = 2.
        log_msg(VELORA_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, (T + chunk - 1) / chunk, chunk);
    }
    llm::PrefillOpts po;
    po.flash = s.dec_flash;
    po.last_only = !dumping;
    po.graph_caller = "moss decoder";
    po.report = report_prefill;
    llm::PrefillOutcome pre;
    const velora_status st =
        llm::run_prefill(s, view, s.kv, sp, po, k_run, k_ctx_prefill, pre, [&](const llm::PrefillChunkGraph &g) {
            // Dumps from the chunk that reaches the end of the prompt; earlier chunks are passed
            // over. The last argument tells the dump whether the prompt went through in one graph.
            if (g.first + g.count >= T) llm::dump_prefill_taps(g, hp.dec_n_layers, {}, T <= chunk);
        });
    // Stored before the status check, so the time is kept for a failed prefill too.
    times.prefill_us = pre.compute_us;
    if (st != VELORA_OK) return st;
    // The prefill already yields the first generated token. It opens the list, and the step loop
    // continues from it.
    tokens.assign(1, pre.first_token);
    // The cache window is sized once for the prompt plus the full budget, bounded by the cache
    // length, and stays the same for the steps.
    llm::GreedyConfig gc = llm::fixed_window_greedy(
        hp.eos_token_id, budget, llm::kv_length_for(int64_t{T} + budget, s.kv.n_ctx), m.plan.primary, s.dec_flash);
    gc.step_caller = "moss step";
    gc.run_caller = k_run;
    gc.ctx_bytes = k_ctx_step;
    gc.report = report_step;
    gc.step_us = times.step_us;
    if (dumping)
        gc.after_step = [](const llm::StepGraph &g, size_t generated) {
            if (generated == 8) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
        };
    // A window outside 1 .. n_ctx, or a cache without keys, is refused before the first step graph
    // is built.
    if (s.kv.k == nullptr || gc.n_kv < 1 || gc.n_kv > s.kv.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", gc.n_kv);
        return VELORA_ERR_GGUF_LOAD;
    }
    return llm::run_greedy(s, view, s.kv, gc, tokens, stop, &times.steps);
}

void log_perf(const MossSession &s, const DecodeTimes &t, int32_t T, int32_t n_audio, const Profiles &prof) {
    log_msg(VELORA_LOG_DEBUG,
            "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
            "encoder_use_flash=%d)",
            s.frontend_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.dec_flash ? 1 : 0,
            s.enc_flash ? 1 : 0);
    log_msg(VELORA_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
            t.prefill_us / 1000.0, t.steps.steps, T, n_audio);
    // The means below divide by this count, so the step lines are skipped when the prefill's token
    // was the whole output. Times are held in microseconds and printed in milliseconds.
    const int32_t n = t.steps.steps;
    if (n > 0 && t.step_us != nullptr && !t.step_us->empty()) {
        const StepSpread q = step_spread(*t.step_us);
        log_msg(VELORA_LOG_DEBUG,
                "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                t.steps.compute_us / 1000.0, t.steps.compute_us / 1000.0 / n, q.p50_ms, q.p90_ms, q.p99_ms, q.max_ms);
        log_msg(VELORA_LOG_DEBUG,
                "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                t.steps.set_us / 1000.0, t.steps.set_us / 1000.0 / n, t.steps.get_us / 1000.0,
                t.steps.get_us / 1000.0 / n);
    }
    op_prof_report("ENCODE", prof.encode);
    op_prof_report("DECODE", prof.decode);
}

} // namespace

// 100 audio tokens give max(200, 128) + 128 = 328, and 64 or fewer give 256, which equals
// k_generation_reserve. A prompt that passed the reserve check therefore has room for at least
// that floor. A smaller room caps the result, and a negative one gives 0.
int32_t generation_budget(int32_t n_audio, int32_t room) {
    const int64_t b = std::min<int64_t>(std::max<int64_t>(int64_t{2} * n_audio, 128) + 128, room);
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

velora_status check_prefill(const causal_lm::KvCache &kv, int32_t T, int32_t chunk) {
    if (T < 1) {
        log_msg(VELORA_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(VELORA_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return VELORA_ERR_GGUF_LOAD;
    }
    if (T <= kv.n_ctx) return VELORA_OK;
    if (T <= chunk) {
        log_msg(VELORA_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, kv.n_ctx);
    } else {
        // The first chunk whose rows pass the cache's end.
        const int32_t n_kv = std::min(T, (kv.n_ctx / chunk + 1) * chunk);
        log_msg(VELORA_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    }
    return VELORA_ERR_OUT_OF_MEMORY;
}

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<MossSession &>(*base);
    const auto &m = static_cast<const MossModel &>(*s.model);
    // The mel front end is built with the weights, so a model that went through load_header alone
    // is turned away here.
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const MossHParams &hp = m.hparams;
    debug::init();
    const bool perf = env::flag("VELORA_PERF_DEBUG");
    Profiles prof;
    if (perf) {
        // The callback is set on the scheduler itself, so it has to exist before the encoder first
        // uses it.
        if (!graph_exec::ensure_scheduler(s, m.plan, "moss")) return VELORA_ERR_BACKEND;
        ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &prof.encode);
    }
    // The profile callback points into this frame: it is removed on every way out.
    struct CallbackScope {
        MossSession &s;
        bool on;
        ~CallbackScope() {
            if (on && s.sched != nullptr) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        }
    } scope{s, perf};

    int32_t n_audio = 0;
    int64_t fe_us = 0, enc_us = 0;
    velora_status st = encode_one(s, m, pcm, n_samples, true, s.audio_embd, n_audio, fe_us, enc_us);
    // The times are copied before the status is looked at, so the session reports them for a
    // failed encode as well.
    s.frontend_us = fe_us;
    s.encode_us = enc_us;
    if (st != VELORA_OK) return st;
    // The decode time starts here and covers prompt building, cache preparation, prefill, steps
    // and turning the tokens into text.
    const int64_t t0 = now_us();
    if (perf) ggml_backend_sched_set_eval_callback(s.sched, op_prof_eval_cb, &prof.decode);

    const int32_t C = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> prompt, audio_pos;
    if ((st = build_prompt(m, params, n_audio, C, prompt, audio_pos)) != VELORA_OK) return st;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t budget = generation_budget(n_audio, C - T);
    // The budget is at most C - T, so T + budget stays within the context and the cache request
    // does too.
    const int32_t need = causal_lm::pick_kv_cache_context(T + budget, C);
    const llm::KvShape shape = llm::record_kv_shape(hp);
    st = s.prepare_cache(m.plan.primary, need, shape, [](int32_t n_ctx) {
        log_msg(VELORA_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", n_ctx);
    });
    if (st != VELORA_OK) return st;

    std::vector<int32_t> tokens;
    llm::Stop stop = llm::Stop::end_token;
    DecodeTimes times;
    std::vector<int64_t> step_us;
    if (perf) {
        step_us.reserve(512);
        times.step_us = &step_us;
    }
    st = decode(s, m, prompt, audio_pos, budget, tokens, stop, times);
    if (st != VELORA_OK) return st;
    // A run that stops on the end token carries it as the last entry; it is dropped so that it
    // does not reach the text. A truncated run has nothing to drop.
    if (!tokens.empty() && tokens.back() == hp.eos_token_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens);
    s.decode_us = now_us() - t0;
    if (perf) {
        ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
        log_perf(s, times, T, n_audio, prof);
    }
    const int32_t rate = hp.frontend.sample_rate;
    // Duration in ms: 40000 samples at 16000 Hz give 2500. The product is widened because 32 bits
    // would overflow after about 134 seconds at that rate. A rate of 0 gives a duration of 0
    // instead of a division by zero.
    install_transcript(s.result, params, text, rate > 0 ? int64_t{n_samples} * 1000 / rate : 0);
    s.result.result_valid = true;
    // The result is marked valid before the stop reason becomes a status, so the text decoded so
    // far remains readable when that status is not OK.
    return llm::stop_status(s, stop);
}

} // namespace moss
} // namespace velora
