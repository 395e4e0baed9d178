#include "arch/cohere/run_parts.h"

#include <algorithm>
#include <limits>

#include "common/fastconformer/encoder_inputs.h"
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
    if (hp.enc_pos_emb_max_len <= 0) return false;
    const int32_t t = cohere_predict_t_enc(frames, hp.enc_subsampling_factor);
    if (t <= hp.enc_pos_emb_max_len) return false;
    const double max_s = static_cast<double>(m.caps.max_audio_ms) / 1000.0;
    if (clip >= 0)
        log_msg(VELORA_LOG_ERROR,
                "%s: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "velora_capabilities.max_audio_ms.",
                tag, clip, t, hp.enc_pos_emb_max_len, max_s);
    else
        log_msg(VELORA_LOG_ERROR,
                "%s: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "velora_capabilities.max_audio_ms.",
                tag, t, hp.enc_pos_emb_max_len, max_s);
    return true;
}

velora_status encode_to_host(CohereSession &s, const CohereModel &m, const std::vector<float> &mel, int32_t frames,
                             std::vector<float> &out, int32_t &T, const char *tag) {
    const CohereHParams &hp = m.hparams;
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder)) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_init for compute_ctx failed — out of memory.", tag);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    CohereEncoderGraph g =
        build_encoder_graph(s.graph_ctx, m.weights, hp, frames, encoder_kv_type(s), m.backend_name.c_str());
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::ensure_scheduler(s, m.plan, k_family)) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_backend_sched_new failed", tag);
        return VELORA_ERR_BACKEND;
    }
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 1)) {
        log_msg(VELORA_LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", tag);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    graph_exec::set_input_f32(g.mel_in, mel);
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_emb != nullptr) {
        fastconformer::fill_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, g.geometry.n_pos, g.geometry.centre);
        graph_exec::set_input_f32(g.pos_emb, s.pos_table);
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    }
    const int64_t start = now_us();
    const ggml_status st = graph_exec::compute_graph(s, g.graph);
    s.encode_us += us_since(start);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: encoder graph compute failed (%d)", tag, static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    debug::dump_graph_tensor(g.graph, "enc.pre_encode.out", "encoder.pre_encode");
    debug::dump_graph_tensor(g.graph, "enc.final", "encoder.final");
    debug::dump_graph_tensor(g.graph, "enc_dec_proj.out", "encoder.enc_dec_proj");
    if (g.output->ne[0] < 1 || g.output->ne[1] < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: encoder output has degenerate shape [%d, %d]", tag,
                static_cast<int>(g.output->ne[0]), static_cast<int>(g.output->ne[1]));
        return VELORA_ERR_GGUF_LOAD;
    }
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), out);
    T = static_cast<int32_t>(g.output->ne[1]);
    return VELORA_OK;
}

} // namespace cohere
} // namespace velora
