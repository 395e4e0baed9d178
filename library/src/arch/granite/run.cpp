// The granite_speech run hook: stacked log-mel input, encoder, projector, the chat prompt with the
// audio tokens spliced in, the context checks, prefill, greedy decoding and the transcript shaping.
#include "arch/granite/run.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/granite/audio.h"
#include "arch/granite/granite_session.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run_parts.h"
#include "arch/granite/transcript.h"
#include "common/llm/greedy.h"
#include "common/llm/prefill_dump.h"
#include "common/llm/single_run.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace granite {
namespace {

// The text passed as the caller name to the prefill, the greedy loop and the cache setup.
constexpr const char *k_run = "granite run";
constexpr int32_t k_min_budget = 256;
constexpr uint64_t k_ctx_prefill = 0x4000000;
constexpr uint64_t k_ctx_step = 0x2000000;

// `prompt` counts the prefix and suffix tokens without the audio, and `need` is the full prompt
// plus the minimum budget.
velora_status too_long(int32_t n_audio, int32_t prompt, int32_t ctx, int32_t need) {
    log_msg(VELORA_LOG_ERROR,
            "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
            "context (need %d). Shorten the audio (see velora_capabilities.max_audio_ms), split it into segments, or "
            "shorten the transcript prefix.",
            n_audio, prompt, ctx, need);
    return VELORA_ERR_AUDIO_TOO_LONG;
}

// The front end and the audio graphs: s.features, s.audio_embd and s.n_audio.
velora_status encode_audio(GraniteSession &s, const GraniteModel &m, const float *pcm, int n_samples) {
    const int64_t t0 = now_us();
    int32_t T = 0;
    // A status of 0 is success, so the branch is taken on failure only; T then holds the number of
    // stacked input rows, which the encoder needs beside the flat feature vector.
    if (velora_status st = compute_mel_encoder_input(*m.mel, pcm, n_samples, s.n_threads, s.features, T)) {
        log_msg(VELORA_LOG_ERROR, "granite run: mel/stack failed (%s)", velora_status_string(st));
        return st;
    }
    s.frontend_us = us_since(t0);
    if (debug::enabled()) {
        const int64_t shape[2] = {T, m.hparams.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    EncodeWords words;
    words.dump = debug::enabled();
    EncodeTimes times;
    const velora_status st = encode_utterance(s, m, s.features, T, words, s.audio_embd, s.n_audio, times);
    // The time is stored before the status is returned, so a failed or aborted encode still
    // reports it.
    s.encode_us = times.encoder_us;
    return st;
}

// Prefill of the spliced prompt and greedy decoding; `tokens` keeps what was decoded, also on abort.
velora_status decode(GraniteSession &s, const GraniteModel &m, const std::vector<int32_t> &ids, int32_t n_prefix,
                     int32_t budget, std::vector<int32_t> &tokens, llm::Stop &stop) {
    const GraniteHParams &hp = m.hparams;
    const llm::DecoderView view = decoder_view(m.weights, hp);
    // The struct points into ids and s.audio_embd, so neither may be resized or freed while the
    // prefill runs. n_prefix is the position where the audio rows start.
    const llm::SplicedPrompt sp{ids.data(), static_cast<int32_t>(ids.size()), s.audio_embd.data(), n_prefix, s.n_audio};
    llm::PrefillOpts po;
    po.flash = s.dec_flash;
    po.last_only = !debug::enabled();
    po.graph_caller = "granite decoder";
    llm::PrefillOutcome pre;
    const velora_status st =
        llm::run_prefill(s, view, s.kv, sp, po, k_run, k_ctx_prefill, pre, [&](const llm::PrefillChunkGraph &g) {
            llm::dump_prefill_taps(g, hp.dec_n_layers, llm::one_stage("decoder"));
        });
    s.decode_us = pre.compute_us;
    if (st != VELORA_OK) return st;
    // The prefill already yields the first output token, so it opens the list and the greedy loop
    // carries on from it. When the prefill fails or is aborted, the list stays empty.
    tokens.assign(1, pre.first_token);
    llm::GreedyConfig gc = llm::fixed_window_greedy(hp.eos_id, budget, s.kv.n_ctx, m.plan.primary, s.dec_flash);
    gc.step_caller = "granite step";
    gc.run_caller = k_run;
    gc.ctx_bytes = k_ctx_step;
    return llm::run_greedy(s, view, s.kv, gc, tokens, stop);
}

} // namespace

// Zero, negative and too large requests all fall back to the model's limit: with a limit of 8192,
// a request of 2048 gives 2048, while 0 and 10000 give 8192.
int32_t run_context(int32_t n_ctx, const GraniteHParams &hp) {
    return n_ctx > 0 && n_ctx < hp.dec_max_position_embeddings ? n_ctx : hp.dec_max_position_embeddings;
}

// The floor is applied before the room, so the room wins: a prediction of 60 gives 256 with 1000
// tokens of room but 100 with 100, and negative room gives 0.
int32_t token_budget(const GraniteModel &m, const velora_run_params *params, int32_t n_audio, int32_t room) {
    return std::max(0, std::min(std::max(granite_predicted_tokens(m, params, n_audio), k_min_budget), room));
}

// The list is taken by value, so dropping the end token leaves the caller's tokens as they were.
// An empty list, as after an abort during prefill, is accepted.
std::string decode_text(const GraniteModel &m, std::vector<int32_t> tokens) {
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    return m.vocab.decode(tokens);
}

int64_t duration_ms(const GraniteModel &m, int n_samples) {
    const int32_t sr = m.hparams.frontend.sample_rate;
    // The count is widened before the multiplication, which would overflow 32 bits from 2147484
    // samples on. The result rounds down: 24001 samples at 16000 Hz give 1500 ms.
    return sr > 0 ? int64_t{n_samples} * 1000 / sr : 0;
}

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<GraniteSession &>(*base);
    const auto &m = static_cast<const GraniteModel &>(*s.model);
    debug::init();
    // encode_audio dereferences m.mel without a check of its own.
    if (!m.mel) {
        log_msg(VELORA_LOG_ERROR, "granite run: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const GraniteHParams &hp = m.hparams;
    if (velora_status st = encode_audio(s, m, pcm, n_samples)) return st;

    const int32_t ctx = run_context(s.n_ctx, hp);
    std::vector<int32_t> prefix, suffix;
    // The audio token count is known only after encoding, so the affixes come second and are
    // fitted to what the audio and the reserve leave of the context.
    if (velora_status st = build_granite_affixes(m, params, ctx - s.n_audio - k_context_reserve, prefix, suffix))
        return st;
    std::vector<int32_t> ids = prefix;
    // The zeros only hold the positions of the audio rows, so that the length of ids matches the
    // decoder positions.
    ids.resize(ids.size() + static_cast<size_t>(s.n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int32_t T = static_cast<int32_t>(ids.size());
    const int32_t P = T - s.n_audio;
    // Past this check at least 256 tokens of room remain, so the budget below cannot fall under
    // the minimum. With a context of 4096 the longest accepted prompt is 3840 tokens.
    if (int64_t{T} + k_min_budget > ctx) return too_long(s.n_audio, P, ctx, T + k_min_budget);
    const int32_t K = token_budget(m, params, s.n_audio, ctx - T);
    // The cache size is rounded up to a multiple of 256: T = 700 and K = 360 need 1060 and get
    // 1280. The cap at ctx still holds both, because K is at most ctx - T.
    const int32_t S = std::min(ctx, (T + K + 255) / 256 * 256);
    const llm::KvShape shape{hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    if (velora_status st = s.prepare_cache(m.plan.primary, S, shape, k_run)) return st;
    if (s.kv.n_ctx < T) {
        log_msg(VELORA_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T, s.kv.n_ctx);
        return VELORA_ERR_AUDIO_TOO_LONG;
    }

    std::vector<int32_t> tokens;
    llm::Stop stop = llm::Stop::end_token;
    const velora_status st = decode(s, m, ids, static_cast<int32_t>(prefix.size()), K, tokens, stop);
    if (st != VELORA_OK && st != VELORA_ERR_ABORTED) return st;

    // An abort keeps the text decoded so far.
    std::string text = decode_text(m, tokens);
    const bool with_prefix = params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0';
    // This copy is taken before the leading spaces go, because raw_text joins it to the prefix:
    // "Hello" and " world" give the text "world" and the raw text "Hello world". A text of spaces
    // alone becomes empty.
    const std::string as_decoded = text;
    if (with_prefix)
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
    s.result.result_valid = true;
    finalize_granite_result(m, params, text, duration_ms(m, n_samples), s.result);
    // This must follow finalize_granite_result, which sets raw_text to the text without the
    // prefix.
    if (with_prefix) s.result.raw_text = std::string(params->prefix) + as_decoded;
    // The abort status is returned only now, after the partial result has been stored.
    if (st == VELORA_ERR_ABORTED) return st;
    return llm::stop_status(s, stop);
}

} // namespace granite
} // namespace velora
