/*
 * Takes a clip from PCM to encoder rows in host memory and turns decoded tokens into a result,
 * handing the heavy work to the shared FastConformer and decoder helpers. The mel frame count from
 * the front end feeds both the length check and the size of the encoder graph, so the features
 * have to come first. The encoder pass keeps its compute state and position tables in the session,
 * while the model is passed as const throughout.
 */
#include "arch/canary/run_parts.h"

#include <cstdio>

#include "common/fastconformer/encoder_run.h"
#include "common/transformer_decoder/clip_steps.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace canary {
namespace {

void dump_encoder(ggml_cgraph *graph, const CanaryHParams &hp) {
    debug::dump_graph_tensor(graph, "enc.pre_encode.out", "encoder.pre_encode");
    debug::dump_graph_tensor(graph, "enc.block.0.out", "encoder.block0.out");
    char name[48], stage[48];
    // The middle and the last block: 24 layers give 12 and 23. With one or two layers both indexes
    // are the same, and that block is dumped twice.
    for (int i : {hp.enc.n_layers / 2, hp.enc.n_layers - 1}) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", i);
        debug::dump_graph_tensor(graph, name, stage);
    }
    debug::dump_graph_tensor(graph, "enc.native", "encoder.native_out");
    debug::dump_graph_tensor(graph, "enc.final", "encoder.final");
}

} // namespace

int32_t context_limit(const CanarySession &s, const CanaryHParams &hp) {
    return s.n_ctx > 0 && s.n_ctx < hp.dec_max_position ? s.n_ctx : hp.dec_max_position;
}

int32_t token_budget(const CanaryHParams &hp, int32_t T, int32_t n_ctx, int32_t prompt_len) {
    return transformer_decoder::token_budget(hp.ms_per_frame(), T, n_ctx, prompt_len);
}

velora_status compute_mel(const CanaryModel &m, const float *pcm, int n_samples, int n_threads, std::vector<float> &mel,
                          int32_t &frames) {
    return transformer_decoder::compute_clip_mel(*m.mel, pcm, n_samples, n_threads, true, mel, frames);
}

bool too_long(const CanaryModel &m, int32_t frames, const char *tag, int clip) {
    const CanaryHParams &hp = m.hparams;
    // The position limit counts encoder frames, so the mel frames are converted by the subsampling
    // factor before they are compared.
    return fastconformer::encoder_too_long(canary_predict_t_enc(frames, hp.enc.subsampling_factor),
                                           hp.enc.pos_emb_max_len, m.caps.max_audio_ms, tag, clip);
}

velora_status encode_to_host(CanarySession &s, const CanaryModel &m, const std::vector<float> &mel, int32_t frames,
                             std::vector<float> &out, int32_t &T, const char *tag) {
    const CanaryHParams &hp = m.hparams;
    fastconformer::EncoderRunSetup setup{
        k_family, tag, "compute context allocation failed", "encoder compute failed", k_ctx_encoder, hp.enc.d_model};
    // Both lambdas capture locals by reference, so they are valid only while this call runs.
    auto build = [&](ggml_context *ctx) {
        const CanaryEncoderGraph g =
            build_encoder_graph(ctx, m.weights, hp, frames, encoder_kv_type(s), s.enc_flash, m.backend_name.c_str());
        return fastconformer::EncoderRunIO{g.mel_in, g.pos_emb, g.output, g.graph, g.geometry};
    };
    auto dump = [&hp](ggml_cgraph *graph) { dump_encoder(graph, hp); };
    return fastconformer::run_encoder_to_host(s, m.plan, setup, build, mel, s.pos_table, s.inv_freq, dump, out, T);
}

void fill_result(velora_session::ResultSet &r, const CanaryModel &m, const std::vector<int32_t> &tokens,
                 const std::vector<int32_t> &raw, bool keep_special) {
    // No tokens leave r untouched, so result_valid keeps the value it had.
    if (tokens.empty()) return;
    std::vector<int32_t> kept;
    for (int32_t t : tokens)
        if (keep_special || !m.vocab.is_strippable_special(t)) kept.push_back(t);
    std::string text = m.vocab.decode(kept);
    // Removes one leading space only: " hello" becomes "hello". The raw text below keeps its own.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    velora_session::SegmentEntry seg;
    seg.text = text;
    r.segments.push_back(seg);
    r.full_text = text;
    r.raw_text = m.vocab.decode(raw);
    r.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    r.result_valid = true;
}

} // namespace canary
} // namespace velora
