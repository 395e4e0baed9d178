// The voxtral run hook: 30-second windows of log-mel, the encoder and projector per window, the chat
// prompt with the audio spliced in, the context check, prefill (chunked when long) and greedy decoding
// over a KV window that doubles up to the context, then one untimed segment.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run_parts.h"
#include "common/llm/greedy.h"
#include "common/llm/prefill_dump.h"
#include "common/nn/causal_lm.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace voxtral {
namespace {

// Caller label shared by the cache, prefill, decoding and refusal calls below.
constexpr const char *k_run = "voxtral run";

// The prefill taps, the middle block among them.
const llm::PrefillTapStages k_prefill_stages{"dec.token_emb", "dec.audio_injected", "dec.block.0", "dec.block.mid"};

// The recording's windows, zero-padded, as a bin-major log-mel in s.features: 0 or the failing status.
velora_status compute_features(VoxtralSession &s, const VoxtralModel &m, const float *pcm, int n_samples,
                               int64_t windows, int32_t &frames) {
    // Fills s.features and returns the frame count through frames; encode_windows needs that count
    // as the row stride of the matrix, not merely windows * F_w.
    const VoxtralHParams &hp = m.hparams;
    const WindowGeometry geo = window_geometry(hp);
    const int64_t t0 = now_us();
    // Whole windows are allocated and the tail stays silent: with S_w = 480000, 500000 samples
    // make 2 windows, 960000 floats, of which the last 460000 are zero.
    std::vector<float> padded(static_cast<size_t>(windows * geo.samples), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    int32_t n_mels = 0;
    const int32_t fst = m.mel->compute(padded.data(), padded.size(), s.features, n_mels, frames, s.n_threads);
    if (fst != 0) {
        const velora_status st = m.mel->run_status(fst, padded.size());
        log_msg(VELORA_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", velora_status_string(st));
        return st;
    }
    s.frontend_us = us_since(t0);
    if (n_mels != hp.enc.num_mel_bins) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.enc.num_mel_bins);
        return VELORA_ERR_GGUF_LOAD;
    }
    // More frames than needed are accepted, since encode_window reads no further than windows *
    // F_w in each bin's row. Fewer would make it read into the next bin's row or past the end of
    // the matrix.
    if (int64_t{frames} < windows * geo.frames) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: mel frames %d < %lld*%d", frames, static_cast<long long>(windows),
                geo.frames);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "frontend.mel.norm");
    }
    return VELORA_OK;
}

// Every window through the encoder and projector into s.audio_embd: 0, 4, 7, 8 or 13.
velora_status encode_windows(VoxtralSession &s, const VoxtralModel &m, int32_t windows, int32_t frames) {
    const VoxtralHParams &hp = m.hparams;
    const int64_t t0 = now_us();
    const WindowGeometry geo = window_geometry(hp);
    // Sized for the whole recording up front because encode_window copies its rows to a fixed
    // offset in this vector and does not grow it.
    s.audio_embd.assign(static_cast<size_t>(hp.dec_hidden) * static_cast<size_t>(windows) * geo.tokens, 0.0f);
    if (!graph_exec::ensure_scheduler(s, m.plan, "voxtral")) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    for (int32_t j = 0; j < windows; ++j) {
        // Abort is polled between windows, so a request made during a window's compute is seen
        // here before the next one starts.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (velora_status st = encode_window(s, m, s.features, frames, j, s.audio_embd)) return st;
    }
    s.encode_us = us_since(t0);
    return VELORA_OK;
}

} // namespace

velora_status decode_prompt(VoxtralSession &s, const VoxtralModel &m, const Prompt &p, int32_t C,
                            std::vector<int32_t> &tokens, llm::Stop &stop) {
    const VoxtralHParams &hp = m.hparams;
    const int32_t T = static_cast<int32_t>(p.ids.size());
    // max_new sizes the first cache; budget is what decoding may spend. With C = 8192, 375 audio
    // tokens and T = 380, max_new is max(375, 448) = 448, while an instruction run may go on for
    // 8192 - 380 = 7812 tokens, as its answer need not be proportional to the audio.
    const int32_t max_new = max_new_tokens(p.n_audio, C, T);
    const int32_t budget = p.instruct ? C - T : max_new;
    if (!graph_exec::ensure_scheduler(s, m.plan, "voxtral")) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    const llm::KvShape shape = llm::record_kv_shape(hp);
    // Asks for room for the prompt plus max_new rather than the full context, which keeps the
    // cache small for short audio; a longer instruction answer is left to growth during decoding.
    const int32_t need = causal_lm::pick_kv_cache_context(T + max_new, C);
    if (velora_status st = s.prepare_cache(m.plan.primary, need, shape, k_run, [need] {
            log_msg(VELORA_LOG_ERROR,
                    "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                    "velora_session_params.n_ctx or shorten the audio.",
                    need);
        }))
        return st;
    const llm::DecoderView view = decoder_view(m.weights, hp);
    // Raw pointers into p.ids and s.audio_embd: both must stay alive and unresized until the
    // prefill has returned.
    const llm::SplicedPrompt sp{p.ids.data(), T, s.audio_embd.data(), p.audio_start, p.n_audio};
    llm::PrefillOpts po;
    po.flash = s.dec_flash;
    // Dumping needs the outputs of the whole prompt; otherwise the last position is enough to
    // choose the first token.
    po.last_only = !debug::enabled();
    po.graph_caller = "voxtral decoder";
    llm::PrefillOutcome pre;
    const int32_t chunk = causal_lm::prefill_chunk_size();
    if (T > chunk) {
        // The chunk count is rounded up: 2500 tokens in chunks of 1024 are logged as 3.
        log_msg(VELORA_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, (T + chunk - 1) / chunk, chunk);
        if (debug::enabled())
            log_msg(VELORA_LOG_WARNING,
                    "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
    }
    if (velora_status st =
            llm::run_prefill(s, view, s.kv, sp, po, k_run, k_ctx_prefill, pre, [&](const llm::PrefillChunkGraph &g) {
                llm::dump_prefill_taps(g, hp.dec_n_layers, k_prefill_stages);
            }))
        return st;
    // Prefill has already chosen the first token, so the greedy loop starts from a list holding it
    // instead of an empty one.
    tokens.assign(1, pre.first_token);

    llm::GreedyConfig gc;
    gc.eos = hp.eos_token_id;
    gc.budget = budget;
    // The starting window is derived from T + max_new even when budget is larger; kv_cap below
    // covers the difference for long instruction answers.
    gc.n_kv = llm::kv_length_for(int64_t{T} + max_new, s.kv.n_ctx);
    gc.kv_cap = C; // the window doubles, growing the cache, up to the context
    gc.backend = m.plan.primary;
    gc.flash = s.dec_flash;
    gc.step_caller = "voxtral step";
    gc.run_caller = k_run;
    gc.ctx_bytes = k_ctx_step;
    gc.kv_grow_failed = [](int32_t positions) {
        log_msg(VELORA_LOG_ERROR,
                "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                "velora_session_params.n_ctx.",
                positions);
    };
    return llm::run_greedy(s, view, s.kv, gc, tokens, stop);
}

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    // The downcasts are unchecked: this hook must be called with a voxtral session that holds a
    // voxtral model.
    auto &s = static_cast<VoxtralSession &>(*base);
    const auto &m = static_cast<const VoxtralModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    // Must precede the debug::enabled() tests made by the steps below.
    debug::init();
    Prompt p;
    std::string instruction;
    p.instruct = instruct_instruction(params, instruction);
    if (!m.mel) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const VoxtralHParams &hp = m.hparams;
    const WindowGeometry geo = window_geometry(hp);
    const int64_t windows = window_count(n_samples, geo.samples);
    // window_count returns 0 when S_w is below 1, so this also catches a missing sample count.
    // Past this point tokens is at least 1, which the range argument below relies on.
    if (windows < 1 || geo.frames < 1 || geo.tokens < 1) {
        log_msg(VELORA_LOG_ERROR, "voxtral run: window geometry is degenerate (%lld samples, %d frames, %d tokens)",
                static_cast<long long>(geo.samples), geo.frames, geo.tokens);
        return VELORA_ERR_GGUF_LOAD;
    }
    // Audio whose placeholders alone pass the context is refused before its features are made (the
    // padded buffer and the token count stay in range).
    if (windows * geo.tokens > hp.dec_max_positions) {
        // The cap at INT32_MAX / 2 leaves headroom for the additions of 5 here and of the reserve
        // in refuse_too_long. The 5 is the fixed part of a transcription prompt without a hint:
        // three tokens before the audio and two after it.
        const int32_t a = static_cast<int32_t>(std::min<int64_t>(windows * geo.tokens, INT32_MAX / 2));
        return refuse_too_long(k_run, a, a + 5, run_context(s, m));
    }
    int32_t frames = 0;
    if (velora_status st = compute_features(s, m, pcm, n_samples, windows, frames)) return st;
    // The narrowing cannot overflow: windows * tokens is at most dec_max_positions, an int32_t,
    // and tokens is at least 1.
    if (velora_status st = encode_windows(s, m, static_cast<int32_t>(windows), frames)) return st;

    const int64_t t_dec = now_us();
    p.n_audio = static_cast<int32_t>(windows) * geo.tokens;
    const char *language = params != nullptr ? params->language : nullptr;
    velora_status st = p.instruct ? build_instruct_prompt(m, instruction, p.n_audio, p.ids, p.audio_start, p.suffix)
                                  : build_transcription_prompt(m, language, p.n_audio, p.ids, p.audio_start, p.suffix);
    if (st != VELORA_OK) return st;
    const int32_t C = run_context(s, m);
    const int32_t T = static_cast<int32_t>(p.ids.size());
    // The exact check, now that hint or instruction tokens are counted. With C = 8192 the longest
    // accepted prompt is 8192 - 448 = 7744 tokens, so decoding has at least the reserve to work
    // with.
    if (int64_t{T} + k_generation_reserve > C) return refuse_too_long(k_run, p.n_audio, T, C);

    std::vector<int32_t> tokens;
    llm::Stop stop = llm::Stop::end_token;
    st = decode_prompt(s, m, p, C, tokens, stop);
    // Recorded before the status is tested, so a failed decode leaves its time too. The span began
    // before the prompt was built and includes that.
    s.decode_us = us_since(t_dec);
    if (st != VELORA_OK) return st;
    // The text is stored before the stop reason becomes a status, so the result is filled in even
    // when that status is not OK.
    voxtral_text_result(m, tokens, n_samples, s.result);
    return llm::stop_status(s, stop);
}

} // namespace voxtral
} // namespace velora
