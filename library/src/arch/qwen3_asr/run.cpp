// The qwen3_asr run hook: features, encoder, chat prompt with the audio spliced in, context checks,
// prefill, greedy decoding and the result.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run_parts.h"
#include "common/llm/greedy.h"
#include "common/llm/prefill_dump.h"
#include "common/llm/result.h"
#include "common/llm/single_run.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace qwen3_asr {
namespace {

constexpr const char *k_run = "qwen3_asr run";

// Adds this run's label to the shared refusal, so both length checks report in the same form.
velora_status too_long(int32_t audio, int32_t prompt, int32_t n_ctx, int32_t need) {
    return llm::refuse_too_long(k_run, audio, prompt, n_ctx, need);
}

constexpr const char *k_decoder = "qwen3_asr decoder";

// Call it after the graph has been computed and before its context is reset, because it reads the
// graph's tensors.
void dump_encoder(const EncoderGraph &g, int32_t n_layers) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsample.out", g.sub_in, "enc.subsample");
    debug::dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
    debug::dump_tensor("enc.block.0.out", g.block_first, "enc.block.0");
    // The last block may be absent from the graph, so it alone is tested for null.
    if (g.block_last != nullptr) {
        char name[64];
        // Blocks are named from 0, so the last of 24 layers is written as enc.block.23.out.
        std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers - 1);
        debug::dump_tensor(name, g.block_last, "enc.block.last");
    }
    debug::dump_tensor("enc.ln_post.out", g.ln_post, "enc.ln_post");
    debug::dump_tensor("enc.proj.out", g.out, "enc.proj");
}

// The times here are in milliseconds, while the step statistics count microseconds and are
// converted when logged.
struct Perf {
    double mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
           prefill_logits = 0, step_loop = 0;
    int32_t enc_floats = 0, t_prompt = 0, vocab = 0, tokens = 0;
    llm::GreedyStats steps;
};

// The prefill yields the first token, so 41 tokens mean 40 decoder steps. The step averages divide
// by that number.
void log_perf(const Perf &p) {
    const int32_t steps = p.tokens > 1 ? p.tokens - 1 : 0;
    // A run that ended with its first token has no steps, and the averages are then shown as 0
    // instead of dividing by zero.
    auto per = [&](double total) { return steps > 0 ? total / steps : 0.0; };
    const double build = p.steps.build_us / 1000.0, set = p.steps.set_us / 1000.0,
                 compute = p.steps.compute_us / 1000.0, get = p.steps.get_us / 1000.0;
    // The build, set, compute and get times are parts of step_loop, so adding them here would
    // count them twice.
    const double sum = p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute +
                       p.prefill_logits + p.step_loop;
    log_msg(VELORA_LOG_DEBUG,
            "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
            "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
            "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
            "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
            "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
            "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      %8.2f "
            "ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
            p.mel, p.enc_build, p.enc_compute, p.enc_d2h, p.enc_floats, p.prefill_build, p.prefill_compute, p.t_prompt,
            p.prefill_logits, p.vocab, p.step_loop, steps, per(p.step_loop), 0.0, 0.0, build, per(build), 0.0, 0.0, set,
            per(set), compute, per(compute), get, per(get), sum);
}

} // namespace

// The audio rows must lie inside the prompt, with every other token before or after them. For a
// prompt of 17 with 2 rows, a prefix of 9 and a suffix of 6 fit. A mismatch would put encoder rows
// over ordinary tokens.
bool prefill_arguments_ok(int32_t t_prompt, int32_t t_enc, int32_t prefix, int32_t suffix) {
    if (t_prompt < 1 || t_enc < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (T_prompt=%d, T_enc=%d)", k_decoder, t_prompt, t_enc);
        return false;
    }
    // Widening the first term keeps the sum from overflowing 32 bits.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + t_enc + suffix != t_prompt) {
        log_msg(VELORA_LOG_ERROR, "%s: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", k_decoder, prefix,
                t_enc, suffix, t_prompt);
        return false;
    }
    return true;
}

// The size is given in MiB and widened before the shift: 16 becomes 16777216 bytes.
velora_status reset_compute_ctx(QwenAsrSession &s, uint32_t mib) {
    if (!graph_exec::new_compute_ctx(s, uint64_t{mib} << 20)) return VELORA_ERR_OUT_OF_MEMORY;
    return VELORA_OK;
}

// Allocates the encoder graph and fills its two inputs; encode_audio starts the computation
// afterwards. The allocation has to come first, because the input tensors have no storage to write
// to before it.
velora_status compute_encoder(QwenAsrSession &s, const QwenAsrModel &m, EncoderGraph &g,
                              const std::vector<float> &subsampled) {
    if (!graph_exec::alloc_graph(s, g.graph, "qwen3_asr", 2)) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    graph_exec::set_input_f32(g.sub_in, subsampled);
    // The table gets as many rows as the subsampled input has positions in its second dimension,
    // so the two can be added.
    graph_exec::set_input_f32(g.pos_in,
                              build_sinusoid_pe(m.hparams.enc_d_model, static_cast<int32_t>(g.sub_in->ne[1]), 10000.0));
    return VELORA_OK;
}

namespace {

// The run's language prefix, when the parameters force a language.
struct RunLanguage {
    // Kept apart from the ids, because both the prompt and the shaping of the result depend on
    // whether a language was forced.
    bool forced = false;
    std::vector<int32_t> ids;
};

// The clip's log-mel into s.features (the front-end time).
velora_status compute_features(QwenAsrSession &s, const QwenAsrModel &m, const float *pcm, int n_samples,
                               int32_t &n_mels, int32_t &n_frames, Perf &perf) {
    const int64_t t0 = now_us();
    // Writes the mel counts along with the features; the later stages take both from here and not
    // from the settings.
    const int32_t fst = m.mel->compute(pcm, static_cast<size_t>(n_samples), s.features, n_mels, n_frames, s.n_threads);
    if (fst != 0) {
        // The front end has its own codes, so the value is translated into a library status before
        // it is logged and returned.
        const velora_status st = m.mel->run_status(fst, static_cast<size_t>(n_samples));
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", velora_status_string(st));
        return st;
    }
    // Taken before the optional dump, so writing debug output does not count as front-end time.
    s.frontend_us = us_since(t0);
    perf.mel = s.frontend_us / 1000.0;
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "frontend.mel.norm");
    }
    return VELORA_OK;
}

// The subsampler and the encoder over the features: the audio rows into s.audio_embd, their count
// into n_audio (the encode time).
velora_status encode_audio(QwenAsrSession &s, const QwenAsrModel &m, int32_t n_mels, int32_t n_frames,
                           const EncoderTiming &timing, Perf &perf, int32_t &n_audio) {
    const QwenAsrHParams &hp = m.hparams;
    const int64_t t0 = now_us();
    // The context holds the graph's description. It must exist before the scheduler and the graphs
    // that use it.
    if (reset_compute_ctx(s, 16) != VELORA_OK) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    if (!graph_exec::ensure_scheduler(s, m.plan, "qwen3_asr")) return VELORA_ERR_BACKEND;
    std::vector<float> packed, subsampled;
    // The chunks are laid out in host memory, with the short last one padded, so the subsampler
    // can treat them all alike.
    pack_mel_chunks(s.features.data(), n_mels, n_frames, timing, packed);
    const int64_t t_sub = now_us();
    // Its time is measured separately, because it counts as encoding and has to be taken out of
    // the build time below.
    if (velora_status st = run_subsample(s, m, packed, timing.chunks, subsampled)) return st;
    const int64_t sub_us = us_since(t_sub);

    // Resetting drops everything allocated in the context. The subsampler's result survives
    // because it is already in a host vector.
    ggml_reset(s.graph_ctx);
    EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, timing, s.enc_flash);
    if (eg.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = compute_encoder(s, m, eg, subsampled)) return st;
    // Set before the computation starts, so that the encoder uses the session's thread count.
    configure_sched_n_threads(s.sched, s.n_threads);
    // All the time since the start except the subsampler: context, scheduler, packing, graph and
    // uploads.
    perf.enc_build = (us_since(t0) - sub_us) / 1000.0;
    const int64_t t_enc = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, eg.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    // The subsampler and the encoder are reported as one encode time, without graph building or
    // the readback.
    s.encode_us = sub_us + us_since(t_enc);
    perf.enc_compute = s.encode_us / 1000.0;
    dump_encoder(eg, hp.enc_n_layers);
    const int64_t t_read = now_us();
    // The row count comes from the graph's own output. From here on it, and not the earlier
    // estimate, sets the number of placeholders.
    n_audio = static_cast<int32_t>(eg.out->ne[1]);
    // The rows are copied to the session's host buffer, from which the prefill splices them into
    // the prompt.
    graph_exec::read_f32(eg.out, 0, ggml_nelements(eg.out), s.audio_embd);
    perf.enc_d2h = ms_since(t_read);
    perf.enc_floats = static_cast<int32_t>(s.audio_embd.size());
    return VELORA_OK;
}

// The chat prompt around the audio rows and the generation budget, checked against the context N;
// the cache made for the prompt and the budget.
velora_status prepare_prompt(QwenAsrSession &s, const QwenAsrModel &m, const velora_run_params *params,
                             const RunLanguage &language, int32_t N, int32_t n_audio, std::vector<int32_t> &prompt,
                             std::vector<int64_t> &audio_pos, int32_t &budget) {
    const QwenAsrHParams &hp = m.hparams;
    const int32_t L = static_cast<int32_t>(language.ids.size());
    std::vector<int32_t> system_ids;
    // The system text gets what is left after the audio, the language prefix and the reserve of 15
    // template and 256 output tokens. With N = 4096, 375 audio rows and no prefix, that is 3450
    // tokens.
    if (velora_status st = encode_system_context(m.vocab, params, N - (L + n_audio) - k_prompt_reserve, system_ids))
        return st;
    // A null pointer, not an empty list, stands for no forced language.
    build_prompt_tokens(hp, m.chat, n_audio, system_ids, language.forced ? &language.ids : nullptr, prompt, audio_pos);
    const int32_t T = static_cast<int32_t>(prompt.size());
    // The run's first check knew only the expected audio count. This one uses the finished prompt,
    // and the sum is widened so that it cannot overflow.
    if (int64_t{N} < int64_t{T} + k_min_budget) return too_long(n_audio, T - n_audio, N, T + k_min_budget);

    // The check above leaves room for at least 256 tokens, so the minimum budget fits.
    budget = generation_budget(m.lm_context.ms_per_audio_token, n_audio, N - T);
    // The cache is sized for this prompt and its budget, not simply for the whole context.
    const int32_t K = llm::kv_length_for(int64_t{T} + budget, N);
    const llm::KvShape shape = llm::record_kv_shape(hp);
    return s.prepare_cache(m.plan.primary, K, shape, k_run);
}

// The prefill of the spliced prompt, then greedy decoding into `tokens` (the end token kept).
velora_status decode_prompt(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<int32_t> &prompt,
                            const std::vector<int64_t> &audio_pos, int32_t n_audio, int32_t budget,
                            int64_t decode_start, std::vector<int32_t> &tokens, llm::Stop &stop, Perf &perf) {
    const QwenAsrHParams &hp = m.hparams;
    const int32_t T = static_cast<int32_t>(prompt.size());
    const llm::DecoderView view = decoder_view(m.weights, hp);
    // The struct points into prompt and s.audio_embd, so neither may be changed or resized until
    // the prefill is done. The first placeholder position is enough, as the others follow it
    // directly.
    const llm::SplicedPrompt sp{prompt.data(), T, s.audio_embd.data(),
                                audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front()), n_audio};
    // With no audio rows the start falls back to 0, and the test on the row count then refuses the
    // prompt.
    if (!prefill_arguments_ok(T, n_audio, sp.rows_at, T - sp.rows_at - n_audio)) return VELORA_ERR_GGUF_LOAD;
    llm::PrefillOpts po;
    po.flash = s.dec_flash;
    // Picking the next token needs only the last position; the full output is requested just for
    // debug dumps.
    po.last_only = !debug::enabled();
    po.graph_caller = k_decoder;
    llm::PrefillOutcome pre;
    perf.t_prompt = T;
    perf.vocab = hp.dec_vocab_size;
    const velora_status st =
        llm::run_prefill(s, view, s.kv, sp, po, k_run, k_ctx_encoder, pre,
                         [&](const llm::PrefillChunkGraph &g) { llm::dump_prefill_taps(g, hp.dec_n_layers); });
    // The times are stored before the status is tested, so a failed prefill still leaves its
    // figures in perf.
    perf.prefill_compute = pre.compute_us / 1000.0;
    // Counts from the start of the decode phase, so encoding the prompt and preparing the cache
    // are included.
    perf.prefill_build = (us_since(decode_start) - pre.compute_us) / 1000.0;
    if (st != VELORA_OK) return st;

    // The prefill has already chosen the first token. It starts the list and counts towards the
    // budget.
    tokens.assign(1, pre.first_token);
    // The window is limited by the cache that was actually prepared, so decoding cannot be set up
    // for more positions than it holds.
    llm::GreedyConfig gc = llm::fixed_window_greedy(
        hp.eos_token_id, budget, llm::kv_length_for(int64_t{T} + budget, s.kv.n_ctx), m.plan.primary, s.dec_flash);
    gc.step_caller = "qwen3_asr step";
    gc.run_caller = k_run;
    gc.ctx_bytes = k_ctx_step;
    const int64_t t0 = now_us();
    // Appends to tokens as it goes, so after an abort the list still holds what was decoded.
    const velora_status gst = llm::run_greedy(s, view, s.kv, gc, tokens, stop, &perf.steps);
    perf.step_loop = ms_since(t0);
    perf.tokens = static_cast<int32_t>(tokens.size());
    return gst;
}

} // namespace

// The cheap refusals come first: arguments, language code and length are checked before the
// encoder runs. Data then passes through the session's buffers from features to audio rows, and on
// to the prompt, the cache and the decoded tokens.
velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<QwenAsrSession &>(*base);
    const auto &m = static_cast<const QwenAsrModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    // An abort requested before the start returns here, before the result of the session is
    // touched.
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const QwenAsrHParams &hp = m.hparams;
    const bool perf_on = env::flag("VELORA_PERF_DEBUG");
    Perf perf;

    RunLanguage language;
    // An empty string means the same as no language: the model is left to name one itself.
    language.forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    // An unknown language is reported before any audio is processed.
    if (language.forced)
        if (velora_status st = encode_language_prefix(m.vocab, params->language, language.ids)) return st;
    debug::init();
    // The front end is optional in the model object and exists only once load_weights has built
    // it.
    if (!m.mel) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }

    int32_t n_mels = 0, n_frames = 0;
    if (velora_status st = compute_features(s, m, pcm, n_samples, n_mels, n_frames, perf)) return st;
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    // Without a chunk there is nothing to encode, and the packing and graph code would be given
    // empty shapes.
    if (timing.chunks < 1) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return VELORA_ERR_GGUF_LOAD;
    }
    // The context is settled from the session's own setting and the decoder's positions, and every
    // later length check uses this one value.
    const int32_t N = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    const int32_t L = static_cast<int32_t>(language.ids.size());
    // Audio that cannot fit is refused before the costly encoder runs. 13 audio tokens without a
    // language prefix need a context of at least 13 + 271 = 284.
    if (int64_t{N} < int64_t{timing.valid_tokens} + L + k_prompt_reserve)
        return too_long(timing.valid_tokens, L + k_template_tokens, N, timing.valid_tokens + L + k_prompt_reserve);

    int32_t n_audio = 0;
    if (velora_status st = encode_audio(s, m, n_mels, n_frames, timing, perf, n_audio)) return st;
    // Taken before the prompt is built, so its preparation counts as decode time.
    const int64_t decode_start = now_us();
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_pos;
    int32_t budget = 0;
    if (velora_status st = prepare_prompt(s, m, params, language, N, n_audio, prompt, audio_pos, budget)) return st;

    std::vector<int32_t> tokens;
    llm::Stop stop = llm::Stop::end_token;
    const velora_status st = decode_prompt(s, m, prompt, audio_pos, n_audio, budget, decode_start, tokens, stop, perf);
    // An abort goes on to the shaping below, while other errors return without a new result. If
    // the prefill itself was aborted, tokens is empty, which shape_result allows.
    if (st != VELORA_OK && st != VELORA_ERR_ABORTED) return st;

    // An abort keeps the text decoded so far.
    shape_result(m, tokens, language.forced, n_samples, s.result);
    // Includes the shaping of the result, so it is set last.
    s.decode_us = us_since(decode_start);
    if (perf_on) log_perf(perf);
    // The partial result is already stored, so the caller gets both the text and the abort status.
    if (st == VELORA_ERR_ABORTED) return st;
    // Decoding can also end without an end token, so the reason for stopping decides the final
    // status.
    return llm::stop_status(s, stop);
}

} // namespace qwen3_asr
} // namespace velora
