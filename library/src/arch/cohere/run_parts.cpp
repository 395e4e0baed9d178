#include "arch/cohere/run_parts.h"

#include <algorithm>
#include <limits>

#include "common/fastconformer/encoder_run.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace cohere {
namespace {

constexpr int32_t k_default_positions = 1024;

} // namespace

const char *run_language(const velora_run_params *params) {
    return params != nullptr && params->language != nullptr ? params->language : "en";
}

velora_status prompt_ids(const CohereModel &m, const char *lang, std::vector<int32_t> &ids, std::string &missing) {
    const std::string language = std::string("<|") + lang + "|>";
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

int32_t context_limit(const CohereSession &s, const CohereHParams &hp) {
    const int32_t model_max = hp.dec_max_seq_len >= 1 ? hp.dec_max_seq_len : k_default_positions;
    return s.n_ctx > 0 && s.n_ctx < model_max ? s.n_ctx : model_max;
}

int32_t token_budget(const CohereHParams &hp, int32_t T, int32_t n_ctx) {
    const double ms = hp.ms_per_frame();
    int64_t b0 = T;
    if (ms > 0.0) {
        const double tokens = ms * T / 1000.0 * static_cast<double>(k_tokens_per_second);
        b0 = tokens >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                : static_cast<int64_t>(tokens);
        if (b0 < 0) b0 = 0;
    }
    const int64_t b =
        std::min<int64_t>(std::max<int64_t>(b0, k_min_budget), static_cast<int64_t>(n_ctx) - k_prompt_tokens);
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

velora_status compute_mel(const CohereModel &m, const float *pcm, int n_samples, int n_threads, std::vector<float> &mel,
                          int32_t &frames) {
    int32_t bins = 0;
    frames = 0;
    const int32_t r = m.mel->compute(pcm, static_cast<size_t>(n_samples), mel, bins, frames, n_threads, 0);
    return r == 0 ? VELORA_OK : m.mel->run_status(r, static_cast<size_t>(n_samples));
}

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
