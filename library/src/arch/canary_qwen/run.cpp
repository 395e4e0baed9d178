// The canary_qwen run hook: features, encoder, the chat prompt with the audio spliced in, the context
// check, prefill, greedy decoding and the result.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run_parts.h"
#include "common/llm/greedy.h"
#include "common/llm/prefill_dump.h"
#include "common/llm/result.h"
#include "common/llm/single_run.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_run = "canary_qwen run";

// The prefill taps under the decoder's stage names.
const llm::PrefillTapStages k_prefill_stages{
    "decoder.token_emb",  "decoder.audio_injected",  "decoder.block0",      nullptr,
    "decoder.block_last", "decoder.out_before_head", "dec.logits_raw.gen0", "decoder.logits.gen0"};

// The prefill of the spliced prompt and greedy decoding into `tokens` (the end token kept).
velora_status decode(CanaryQwenSession &s, const CanaryQwenModel &m, const std::vector<int32_t> &prompt,
                     int32_t n_audio, int32_t budget, std::vector<int32_t> &tokens, llm::Stop &stop) {
    const CanaryQwenHParams &hp = m.hparams;
    // T counts the whole prompt, audio positions included, so the suffix is what remains after
    // prefix and audio: with T = 70, a prefix of 10 and 50 audio rows, it is 10.
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t prefix = static_cast<int32_t>(m.prompt_prefix_ids.size());
    if (!prefill_arguments_ok(s.kv, T, n_audio, prefix, T - prefix - n_audio)) return VELORA_ERR_GGUF_LOAD;
    const llm::DecoderView view = decoder_view(m.weights, hp);
    // Holds pointers into prompt and s.audio_embd, so neither may be resized or freed until the
    // prefill has run.
    const llm::SplicedPrompt sp{prompt.data(), T, s.audio_embd.data(), prefix, n_audio};
    llm::PrefillOpts po;
    po.flash = s.dec_flash;
    // While dumping, logits are produced for all prompt positions; otherwise only the last one,
    // which yields the first token, goes through the head.
    po.last_only = !debug::enabled();
    po.graph_caller = "canary_qwen decoder";
    llm::PrefillOutcome pre;
    velora_status st = llm::run_prefill(
        s, view, s.kv, sp, po, k_run, static_cast<uint64_t>(k_ctx_prefill_mib) << 20, pre,
        [&](const llm::PrefillChunkGraph &g) { llm::dump_prefill_taps(g, hp.dec_n_layers, k_prefill_stages); });
    if (st != VELORA_OK) return st;
    tokens.assign(1, pre.first_token);
    // An end token straight from the prefill finishes the run without a step graph. It stays in
    // tokens, and shape_result drops it.
    if (pre.first_token == hp.eos_token_id) {
        stop = llm::Stop::end_token;
        return VELORA_OK;
    }
    // The step window covers the prompt plus the budget, capped by the cache's real length
    // s.kv.n_ctx. The sum is formed in 64 bits to avoid overflow.
    llm::GreedyConfig gc = llm::fixed_window_greedy(
        hp.eos_token_id, budget, llm::kv_length_for(int64_t{T} + budget, s.kv.n_ctx), m.plan.primary, s.dec_flash);
    gc.step_caller = "canary_qwen step";
    gc.run_caller = k_run;
    gc.ctx_bytes = static_cast<uint64_t>(k_ctx_step_mib) << 20;
    return llm::run_greedy(s, view, s.kv, gc, tokens, stop);
}

} // namespace

// Every stage leaves its output in the session for the next one: features feed the encoder,
// audio_embd feeds the prefill, and the cache serves prefill and steps. A session therefore
// handles one run at a time.
velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    (void)params;
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<CanaryQwenSession &>(*base);
    const auto &m = static_cast<const CanaryQwenModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const CanaryQwenHParams &hp = m.hparams;
    debug::init();
    // Comes after the argument and abort checks, so a call refused there leaves the previous
    // result in place.
    s.clear_result();

    const int64_t t_fe = now_us();
    int32_t n_frames = 0;
    if (velora_status st = compute_mel(m, pcm, n_samples, s.n_threads, s.features, n_frames)) return st;
    s.frontend_us = us_since(t_fe);
    // Tested before encoding, so that audio beyond the position table is refused without paying
    // for the encoder.
    if (velora_status st = check_encoder_length(hp, n_frames, k_run)) return st;

    int32_t n_audio = 0;
    if (velora_status st = encode_audio(s, m, s.features, n_frames, s.audio_embd, n_audio, s.encode_us)) return st;

    const std::vector<int32_t> prompt = build_prompt(m, n_audio);
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t N = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    // Requires room for the prompt and a minimum of generated tokens. Passing it also guarantees
    // that N - T below is at least k_generation_reserve.
    if (int64_t{N} < int64_t{T} + k_generation_reserve)
        return llm::refuse_too_long(k_run, n_audio, T - n_audio, N, T + k_generation_reserve);
    // The last argument is the room left in the context: with N = 1000 and T = 700 it is 300.
    const int32_t budget = llm::audio_generation_budget(m.lm_context.ms_per_audio_token, n_audio, N - T);
    const int32_t K = llm::kv_length_for(int64_t{T} + budget, N);
    const llm::KvShape shape = llm::record_kv_shape(hp);

    const int64_t t_dec = now_us();
    // Must precede decode, which checks the prompt against s.kv and then fills it. The time spent
    // here counts as decoding, since t_dec is taken first.
    if (velora_status st = s.prepare_cache(m.plan.primary, K, shape, k_run)) return st;
    std::vector<int32_t> tokens;
    llm::Stop stop = llm::Stop::end_token;
    // A failed decode does not return at once: its status goes through finish_single_run together
    // with the stop reason and start time.
    const velora_status st = decode(s, m, prompt, n_audio, budget, tokens, stop);
    return llm::finish_single_run(s, st, stop, t_dec, [&] { shape_result(m, tokens, n_samples, s.result); });
}

} // namespace canary_qwen
} // namespace velora
