// The cohere run hook: mel features, encoder, cross keys and values, the ten-token prompt, greedy
// decoding with the token budget and the repetition guard, one untimed segment.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/cohere/cohere_run.h"
#include "arch/cohere/run_parts.h"
#include "common/decode/greedy_steps.h"
#include "common/decode/prompt_prefill.h"
#include "common/decode/step_decoder.h"
#include "common/transformer_decoder/clip_steps.h"
#include "common/transformer_decoder/run_steps.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"
#include "result_builder.h"

namespace velora {
namespace cohere {
namespace {

// Opens the log messages of the single run; the steps below pass it on as their tag.
constexpr const char *k_run = "cohere run";

// Each step below builds its own ClipDecoder from the session and the model, so nothing stored in
// the ClipDecoder itself carries over from one step to the next. What must last between steps has
// to live in the session.
transformer_decoder::ClipDecoder clip_decoder(CohereSession &s, const CohereModel &m) {
    transformer_decoder::RunMessages msg;
    msg.cross_context = "ggml_init for cross_kv failed";
    msg.cross_alloc = "cross_kv graph allocation failed";
    msg.prompt_context = "ggml_init for decoder prompt failed";
    msg.prompt_alloc = "decoder prompt graph allocation failed";
    msg.step_context = "new_compute_ctx failed (step)";
    msg.step_compute_with_position = true;
    return transformer_decoder::ClipDecoder{s, m.plan, decoder_view(m.weights), decoder_config(m.hparams), k_run, msg};
}

// Takes T from the encoder pass, so it can't run before it: n_ctx sets the decoder positions and T
// the encoder frames. The callback adds a hint on what the user can lower when the allocation
// fails.
velora_status prepare_cache(CohereSession &s, const CohereModel &m, int32_t n_ctx, int32_t T) {
    transformer_decoder::ClipDecoder d = clip_decoder(s, m);
    return transformer_decoder::prepare_cache(d, n_ctx, T, [] {
        log_msg(VELORA_LOG_ERROR, "cohere run: KV cache allocation failed — out of memory. Lower "
                                  "velora_session_params.n_ctx or shorten the audio.");
    });
}

// The encoder output is no argument here: it is reached through the session, so encode_to_host
// must have filled s.enc_host with T frames first.
velora_status project_cross(CohereSession &s, const CohereModel &m, int32_t T) {
    transformer_decoder::ClipDecoder d = clip_decoder(s, m);
    return transformer_decoder::project_cross(d, T);
}

// Looks tensors up by name, so the names here must match those the decoder graph gives them. Layer
// 3 is read as "dec.block.3.out" and dumped as "decoder.block3.out", without the second dot.
void dump_decoder(const CohereDecoderGraph &g, int n_layers) {
    debug::dump_graph_tensor(g.graph, "dec.token_emb", "decoder.embedding");
    debug::dump_graph_tensor(g.graph, "dec.pos_emb", "decoder.position_embedding");
    debug::dump_graph_tensor(g.graph, "dec.embed_norm", "decoder.embed_norm");
    char name[48], stage[48];
    for (int l = 0; l < n_layers; ++l) {
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
        debug::dump_graph_tensor(g.graph, name, stage);
    }
    debug::dump_graph_tensor(g.graph, "dec.out_before_head", "decoder.out_before_head");
    debug::dump_graph_tensor(g.graph, "dec.logits_raw", "decoder.logits_raw");
    debug::dump_graph_tensor(g.graph, "dec.logits", "decoder.logits");
}

// Feeds the whole prompt in one call and gets the first generated token in `first`, which the
// greedy loop then starts from. The callback copies n_layers, so it doesn't depend on this
// function's locals.
velora_status run_prompt(CohereSession &s, const CohereModel &m, const std::vector<int32_t> &prompt, int32_t T,
                         int32_t &first) {
    transformer_decoder::ClipDecoder d = clip_decoder(s, m);
    const int n_layers = m.hparams.dec_n_layers;
    return transformer_decoder::run_prompt(d, prompt, T, first,
                                           [n_layers](const CohereDecoderGraph &g) { dump_decoder(g, n_layers); });
}

// Comparing the address of the hook table proves that the model belongs to this family, which is
// what makes the static casts here and in cohere_run valid. The null tests must stay in this
// order, as each one guards the next dereference.
velora_status check_run(velora_session *base) {
    if (base == nullptr || base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const CohereModel &m = static_cast<const CohereModel &>(*base->model);
    return m.plan.backends.empty() ? VELORA_ERR_INVALID_ARGUMENT : VELORA_OK;
}

// Encoder, cache and cross projection of one clip; T gets the encoder frames.
velora_status encode(CohereSession &s, const CohereModel &m, const float *pcm, int n_samples, int32_t n_ctx,
                     int32_t &T) {
    int32_t frames = 0;
    if (velora_status st = transformer_decoder::clip_features(
            s, m.mel, pcm, n_samples, false, k_run, "cohere run: model has no MelFrontend (load skipped?)", frames))
        return st;
    // Tested between the features and the encoder, so an overlong clip costs no encoder pass. The
    // -1 means there is no clip index to log.
    if (too_long(m, frames, k_run, -1)) return VELORA_ERR_AUDIO_TOO_LONG;
    if (velora_status st = encode_to_host(s, m, s.mel, frames, s.enc_host, T, k_run)) return st;
    // Recorded after the encoder has succeeded; a failed pass leaves the former count in place.
    s.n_enc_frames = T;
    if (velora_status st = prepare_cache(s, m, n_ctx, T)) return st;
    return project_cross(s, m, T);
}

} // namespace

// Cheap refusals come first (arguments, model, abort request, context size, prompt), then the
// encoder side, then the decoder. A non-OK status from a step before the greedy loop ends the run
// at once.
velora_status cohere_run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (pcm == nullptr || n_samples < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = check_run(base)) return st;
    CohereSession &s = static_cast<CohereSession &>(*base);
    const CohereModel &m = static_cast<const CohereModel &>(*s.model);
    const CohereHParams &hp = m.hparams;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    // Timings and flags belong to one run. The returns above this line leave those of the previous
    // run untouched.
    s.frontend_us = s.encode_us = s.decode_us = 0;
    s.truncated = s.repetition = false;

    // Checked before any work: a context below the prompt has no room for it in the cache.
    const int32_t n_ctx = context_limit(s, hp);
    if (n_ctx < k_prompt_tokens) {
        log_msg(VELORA_LOG_ERROR, "cohere run: n_ctx=%d is below the %d prompt tokens", n_ctx, k_prompt_tokens);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> prompt;
    std::string missing;
    // Resolved ahead of the encoder, so a language without a token in the vocabulary fails before
    // the audio is processed.
    if (prompt_ids(m, run_language(params), prompt, missing) != VELORA_OK) {
        log_msg(VELORA_LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    int32_t T = 0;
    if (velora_status st = encode(s, m, pcm, n_samples, n_ctx, T)) return st;

    // The decode time spans the prompt and the greedy loop. The cross projection ran inside encode
    // and isn't part of it.
    const int64_t decode_start = now_us();
    int32_t first = 0;
    if (velora_status st = run_prompt(s, m, prompt, T, first)) return st;
    s.clear_result();
    // Needs T, so it can't be computed with the other limits above. With n_ctx at exactly 10 the
    // prompt fits but no room is left for new tokens.
    const int32_t budget = token_budget(hp, T, n_ctx);
    transformer_decoder::ClipDecoder d = clip_decoder(s, m);
    std::vector<int32_t> tokens;
    // The status is held back instead of returned at once: the tokens gathered so far still become
    // a result, and finish_clip receives both.
    const velora_status loop = transformer_decoder::decode_greedy(
        d, first, T, n_ctx, budget, k_prompt_tokens, hp.eos_id, tokens, [](const std::vector<int32_t> &kept) {
            log_msg(VELORA_LOG_WARNING,
                    "cohere run: output truncated at %d tokens — decode reached the context/budget before "
                    "end-of-stream; transcript may be incomplete.",
                    static_cast<int>(kept.size()));
        });
    // Taken before the result is filled, so turning tokens into text doesn't count as decoding.
    s.decode_us = us_since(decode_start);
    velora_session::ResultSet r;
    fill_untimed_result(r, m.vocab, tokens);
    return transformer_decoder::finish_clip(s, std::move(r), loop);
}

} // namespace cohere
} // namespace velora
