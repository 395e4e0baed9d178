// The canary run and run-validate hooks: mel features, encoder, cross keys and values, the prompt of
// the model's format, greedy decoding with the token budget and the repetition guard, one untimed
// segment.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/canary/canary_run.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_parts.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/step_decoder.h"
#include "common/transformer_decoder/clip_steps.h"
#include "common/transformer_decoder/run_steps.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_run = "canary run";

void log_prompt_too_long(int32_t n, int32_t n_ctx) {
    log_msg(VELORA_LOG_ERROR,
            "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
            "transcript prefix or raise velora_session_params.n_ctx",
            n, n_ctx);
}

// Binds the session, the model's plan and its decoder weights to the messages the shared decoder
// steps log on failure. canary_run and decode_tokens each build one from the same session and
// model.
transformer_decoder::ClipDecoder clip_decoder(CanarySession &s, const CanaryModel &m) {
    transformer_decoder::RunMessages msg;
    msg.cross_context = "cross-KV compute context allocation failed";
    msg.cross_alloc = "cross-KV graph allocation failed";
    msg.prompt_context = "decoder-prompt compute context allocation failed";
    msg.prompt_alloc = "decoder-prompt graph allocation failed";
    msg.step_context = "step compute context allocation failed";
    return transformer_decoder::ClipDecoder{s, m.plan, m.weights.decoder(), decoder_config(m.hparams), k_run, msg};
}

// Dumps the attention and feed-forward outputs of the tapped layers; for layer 3 the tensor
// "dec.layer.3.ffn.out" is written as stage "decoder.layer3.ffn". The names must match those the
// decoder graph gives its tensors.
void dump_decoder(const CanaryDecoderGraph &g, int n_layers) {
    char name[64], stage[64];
    for (int l = 0; l < n_layers; ++l) {
        if (!transformer_decoder::tapped_layer(l, n_layers)) continue;
        for (const char *part : {"self_attn", "cross_attn", "ffn"}) {
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, part);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", l, part);
            debug::dump_graph_tensor(g.graph, name, stage);
        }
    }
}

// Only an explicit OFF disables punctuation; NULL params and every other control value leave it
// on.
bool pnc_on(const velora_run_params *params) { return params == nullptr || params->pnc != VELORA_CONTROL_OFF; }

const char *run_prefix(const velora_run_params *params) { return params != nullptr ? params->prefix : nullptr; }

// Mel features, length limit, encoder and its host copy; T gets the encoder frames.
velora_status encode(CanarySession &s, const CanaryModel &m, const float *pcm, int n_samples, int32_t &T) {
    int32_t frames = 0;
    if (velora_status st = transformer_decoder::clip_features(s, m.mel, pcm, n_samples, true, k_run,
                                                              "canary run: model has no MelFrontend", frames))
        return st;
    // The limit is tested on mel frames, before the encoder is run. The -1 stands where the batch
    // hook passes a clip index.
    if (too_long(m, frames, k_run, -1)) return VELORA_ERR_AUDIO_TOO_LONG;
    return encode_to_host(s, m, s.mel, frames, s.enc_host, T, k_run);
}

// Greedy decoding after the prompt; `tokens` holds what was produced, also on failure.
velora_status decode_tokens(CanarySession &s, const CanaryModel &m, const std::vector<int32_t> &prompt, int32_t T,
                            int32_t n_ctx, std::vector<int32_t> &tokens) {
    const CanaryHParams &hp = m.hparams;
    transformer_decoder::ClipDecoder d = clip_decoder(s, m);
    const int n_layers = hp.dec_n_layers;
    int32_t first = 0;
    // The prompt pass yields the first produced token in `first`, which the greedy loop then
    // continues from. Its graph is handed to the callback for dumping, so the later steps are not
    // dumped here.
    if (velora_status st = transformer_decoder::run_prompt(
            d, prompt, T, first, [n_layers](const CanaryDecoderGraph &g) { dump_decoder(g, n_layers); }))
        return st;
    s.clear_result();
    const int32_t prompt_len = static_cast<int32_t>(prompt.size());
    // The budget depends on the encoder frames, the context and the prompt length, so it can only
    // be set once encoding and prompt building are done.
    const int32_t budget = token_budget(hp, T, n_ctx, prompt_len);
    return transformer_decoder::decode_greedy(
        d, first, T, n_ctx, budget, prompt_len, hp.eos_id, tokens, [n_ctx](const std::vector<int32_t> &kept) {
            log_msg(VELORA_LOG_WARNING,
                    "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
                    "context (%d) before end-of-stream; the transcript may be incomplete.",
                    static_cast<int>(kept.size()), n_ctx);
        });
}

} // namespace

// Tells a caller, without any audio, whether a prefix can be encoded and fits. Cases it does not
// judge, such as a NULL session, another architecture or the "canary" format, return VELORA_OK and
// are left to canary_run.
velora_status canary_run_validate(const velora_session *base, const velora_run_params *params) {
    if (base == nullptr || base->model == nullptr || params == nullptr || base->model->arch != &arch) return VELORA_OK;
    const CanaryModel &m = static_cast<const CanaryModel &>(*base->model);
    const CanarySession &s = static_cast<const CanarySession &>(*base);
    if (m.hparams.prompt_format != "canary2" || params->prefix == nullptr) return VELORA_OK;
    const RunLanguages l = resolve_languages(params);
    std::vector<int32_t> ids;
    if (velora_status st = encode_canary2_prefix(m, params->prefix, l.target.c_str(), ids)) return st;
    // Counts the prompt without building it: 20 prefix ids and the 9 fixed tokens make 29, which
    // passes with a context of 29 and fails with 28.
    const int32_t n = static_cast<int32_t>(ids.size()) + canary2_fixed_tokens(m.hparams);
    const int32_t n_ctx = context_limit(s, m.hparams);
    if (n > n_ctx) {
        log_prompt_too_long(n, n_ctx);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    return VELORA_OK;
}

velora_status canary_run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    // The architecture comparison must precede the casts below, since they do not check the type
    // themselves; the NULL tests must precede the reads through base.
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    CanarySession &s = static_cast<CanarySession &>(*base);
    const CanaryModel &m = static_cast<const CanaryModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    // A session can be run again, so timings and flags of the previous run are reset before new
    // work starts.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    s.truncated = s.repetition = false;

    int32_t T = 0;
    // Encoding goes first, so audio that is too long is reported ahead of an unknown language. The
    // frame count T it sets is needed by the cache, the cross projection and the budget.
    if (velora_status st = encode(s, m, pcm, n_samples, T)) return st;
    const RunLanguages l = resolve_languages(params);
    int32_t src_id = -1, tgt_id = -1;
    if (velora_status st = language_ids(m.hparams, l, k_run, true, src_id, tgt_id)) return st;
    std::vector<int32_t> prompt;
    if (velora_status st = build_run_prompt(m, l, src_id, tgt_id, pnc_on(params), run_prefix(params), prompt)) {
        // Only this status gets a line here; an unsupported prefix language, for example, was
        // already logged by encode_canary2_prefix.
        if (st == VELORA_ERR_INVALID_ARGUMENT)
            log_msg(VELORA_LOG_ERROR, "canary run: failed to build prompt for format='%s'",
                    m.hparams.prompt_format.c_str());
        return st;
    }
    const int32_t n_ctx = context_limit(s, m.hparams);
    // Repeats the bound of canary_run_validate on the real prompt, and so also covers the "canary"
    // format and runs without a prefix.
    if (static_cast<int32_t>(prompt.size()) > n_ctx) {
        log_prompt_too_long(static_cast<int32_t>(prompt.size()), n_ctx);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    transformer_decoder::ClipDecoder d = clip_decoder(s, m);
    const CanaryHParams &hp = m.hparams;
    // The cache is sized from n_ctx and T, and must exist before the cross projection and the
    // prompt pass that use it.
    if (velora_status st = transformer_decoder::prepare_cache(d, n_ctx, T, [&] {
            log_msg(VELORA_LOG_ERROR,
                    "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                    "memory. Lower velora_session_params.n_ctx or shorten the audio.",
                    n_ctx, T, hp.dec_d_model, hp.dec_n_layers);
        }))
        return st;
    const int64_t decode_start = now_us();
    // The cross keys and values have to be in place before decode_tokens, whose prompt pass
    // already attends to the encoder output. The decode time includes this step but not the cache
    // allocation.
    if (velora_status st = transformer_decoder::project_cross(d, T)) return st;
    std::vector<int32_t> tokens;
    // The status is held rather than returned, so tokens produced before a failure still reach the
    // result; finish_clip receives both.
    const velora_status loop = decode_tokens(s, m, prompt, T, n_ctx, tokens);
    s.decode_us = us_since(decode_start);
    // The raw text: the transcript prefix's ids, then every produced token.
    const size_t fixed =
        m.hparams.prompt_format == "canary2" ? static_cast<size_t>(canary2_fixed_tokens(m.hparams)) : prompt.size();
    // With single_sp and a 14-token "canary2" prompt, 10 are fixed and the last 4 are the prefix.
    // For "canary", `fixed` is the whole prompt, so nothing is copied. The min keeps the start
    // within the vector.
    std::vector<int32_t> raw(prompt.begin() + static_cast<std::ptrdiff_t>(std::min(fixed, prompt.size())),
                             prompt.end());
    raw.insert(raw.end(), tokens.begin(), tokens.end());
    velora_session::ResultSet r;
    fill_result(r, m, tokens, raw, params != nullptr && params->keep_special_tokens);
    return transformer_decoder::finish_clip(s, std::move(r), loop);
}

} // namespace canary
} // namespace velora
