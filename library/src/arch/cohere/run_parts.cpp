/*
 * Holds the steps that the single run and the batch run share, so both derive the prompt, the
 * limits and the encoder output in the same way. A caller resolves the language and prompt ids,
 * computes mel features, checks the clip's length and then encodes into a host vector. The
 * functions keep no state of their own: results go to the caller's references, and the encoder
 * pass also uses buffers owned by the session.
 */
#include "arch/cohere/run_parts.h"

#include "common/fastconformer/encoder_run.h"
#include "common/transformer_decoder/clip_steps.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace cohere {
namespace {

// Stands in for the model's decoder length when its metadata gives none above zero.
constexpr int32_t k_default_positions = 1024;

} // namespace

// Null params and a null language both give "en", so prompt_ids gets a string to wrap. An empty
// language is not replaced.
const char *run_language(const velora_run_params *params) {
    return params != nullptr && params->language != nullptr ? params->language : "en";
}

// On failure `ids` holds the pieces found before the missing one, so it must not be used then.
velora_status prompt_ids(const CohereModel &m, const char *lang, std::vector<int32_t> &ids, std::string &missing) {
    const std::string language = std::string("<|") + lang + "|>";
    // The order is the prompt's order, and the language fills two slots: "en" puts "<|en|>" at
    // indexes 4 and 5. The list must have exactly k_prompt_tokens entries, as the context check
    // and the budget count on that number.
    const std::string pieces[k_prompt_tokens] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", language, language,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    ids.clear();
    for (const std::string &p : pieces) {
        const int32_t id = m.vocab.find(p);
        // A special piece registered past the vocabulary has no embedding row.
        if (id < 0 || id >= m.hparams.vocab_size) {
            missing = p;
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        ids.push_back(id);
    }
    return VELORA_OK;
}

// With a model maximum of 1024, a session n_ctx of 448 gives 448, while 0 or 2000 gives 1024.
int32_t context_limit(const CohereSession &s, const CohereHParams &hp) {
    const int32_t model_max = hp.dec_max_seq_len >= 1 ? hp.dec_max_seq_len : k_default_positions;
    return s.n_ctx > 0 && s.n_ctx < model_max ? s.n_ctx : model_max;
}

int32_t token_budget(const CohereHParams &hp, int32_t T, int32_t n_ctx) {
    return transformer_decoder::token_budget(hp.ms_per_frame(), T, n_ctx, k_prompt_tokens);
}

velora_status compute_mel(const CohereModel &m, const float *pcm, int n_samples, int n_threads, std::vector<float> &mel,
                          int32_t &frames) {
    return transformer_decoder::compute_clip_mel(*m.mel, pcm, n_samples, n_threads, false, mel, frames);
}

// Works on the predicted encoder length, so no graph is needed: 3000 mel frames at factor 8 become
// 1500, 750, then 375.
bool too_long(const CohereModel &m, int32_t frames, const char *tag, int clip) {
    const CohereHParams &hp = m.hparams;
    return fastconformer::encoder_too_long(cohere_predict_t_enc(frames, hp.enc_subsampling_factor),
                                           hp.enc_pos_emb_max_len, m.caps.max_audio_ms, tag, clip);
}

velora_status encode_to_host(CohereSession &s, const CohereModel &m, const std::vector<float> &mel, int32_t frames,
                             std::vector<float> &out, int32_t &T, const char *tag) {
    const CohereHParams &hp = m.hparams;
    fastconformer::EncoderRunSetup setup{
        k_family,      tag,           "ggml_init for compute_ctx failed", "encoder graph compute failed",
        k_ctx_encoder, hp.enc_d_model};
    // The graph is built for exactly `frames` mel frames, so `mel` must hold that many.
    auto build = [&](ggml_context *ctx) {
        const CohereEncoderGraph g =
            build_encoder_graph(ctx, m.weights, hp, frames, encoder_kv_type(s), m.backend_name.c_str());
        return fastconformer::EncoderRunIO{g.mel_in, g.pos_emb, g.output, g.graph, g.geometry};
    };
    auto dump = [](ggml_cgraph *graph) {
        debug::dump_graph_tensor(graph, "enc.pre_encode.out", "encoder.pre_encode");
        debug::dump_graph_tensor(graph, "enc.final", "encoder.final");
        debug::dump_graph_tensor(graph, "enc_dec_proj.out", "encoder.enc_dec_proj");
    };
    return fastconformer::run_encoder_to_host(s, m.plan, setup, build, mel, s.pos_table, s.inv_freq, dump, out, T);
}

} // namespace cohere
} // namespace velora
