// The sensevoice encoder graph: the four prefix rows in front of the LFR frames, the SAN-M stack and
// the CTC head with its log-softmax.
#include <cstring>

#include "arch/sensevoice/sensevoice_session.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace sensevoice {
namespace {

// The input flag tells the ggml allocator to give the tensor its memory at the start of the graph,
// where the caller can fill it before the computation.
ggml_tensor *named_input(ggml_context *ctx, ggml_tensor *t, const char *name) {
    ggml_set_input(t);
    return ggml_set_name(t, name);
}

// Names the tensor before marking it, and returns it so that the call can wrap an expression while
// the graph is built.
ggml_tensor *dumped(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

} // namespace

// Maps a language code to its row in the prefix table. Null, an empty string and an unknown code
// all give the automatic row. The match is exact and case-sensitive: "en" picks lang_en, but "EN"
// falls through to lang_auto.
int32_t resolve_lid_idx(const SenseVoiceHParams &hp, const char *language) {
    const SpecialRows &r = hp.special;
    if (language == nullptr || language[0] == '\0') return r.lang_auto;
    const struct {
        const char *code;
        int32_t row;
    } table[] = {{"auto", r.lang_auto},        {"zh", r.lang_zh}, {"en", r.lang_en},
                 {"yue", r.lang_yue},          {"ja", r.lang_ja}, {"ko", r.lang_ko},
                 {"nospeech", r.lang_nospeech}};
    for (const auto &e : table)
        if (std::strcmp(language, e.code) == 0) return e.row;
    return r.lang_auto;
}

int32_t textnorm_idx(const SenseVoiceHParams &hp, const velora_run_params *params) {
    return params != nullptr && params->itn == 1 ? hp.special.woitn : hp.special.withitn;
}

// Only describes the computation: no data moves until the graph is allocated and its inputs are
// set. On an invalid argument the result comes back before its graph is set, which encode_features
// turns into a load error.
EncoderGraph build_encoder_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp, int T,
                                 int n_batch, bool padded, bool head) {
    EncoderGraph g;
    if (ctx == nullptr || T <= 0 || n_batch <= 0) {
        log_msg(VELORA_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void *>(ctx), T, n_batch);
        return g;
    }
    const int64_t d_in = hp.enc.d_input, t_all = int64_t{T} + k_prefix_rows, B = n_batch;
    sanm::SanmBlockParams params = sanm_encoder::block_params(hp.enc);

    // ggml puts the fastest dimension first, so this shape matches host data laid out utterance by
    // utterance, frame by frame, with d_in values a frame.
    g.features = named_input(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_in, T, B), "frontend.in");
    dumped(g.features, "frontend.fbank.lfr.cmvn.out");
    // Masks are needed only when utterances of different lengths share a pass. encode_features
    // repeats this condition when it fills them, so the two must change together. Flash attention
    // is switched off for the masked case.
    if (padded && B > 1) {
        g.attn_pad_mask =
            named_input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_all, 1, 1, B), "batch.attn_pad_mask");
        g.conv_pad_mask = named_input(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, t_all, B), "batch.conv_pad_mask");
        params.attn_pad_mask = g.attn_pad_mask;
        params.conv_pad_mask = g.conv_pad_mask;
        params.flash = false;
    }
    g.lid_idx = named_input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    g.event_emo_idx = named_input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm_idx = named_input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    // Has no batch dimension: one position table serves all utterances.
    g.pe = named_input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, t_all), "pe.in");

    g.lid_emb = dumped(ggml_get_rows(ctx, w.prefix_table, g.lid_idx), "enc.prefix.lid_emb");
    g.event_emo_emb = dumped(ggml_get_rows(ctx, w.prefix_table, g.event_emo_idx), "enc.prefix.event_emo_emb");
    g.textnorm_emb = dumped(ggml_get_rows(ctx, w.prefix_table, g.textnorm_idx), "enc.prefix.textnorm_emb");
    // Joined along the row dimension in the order language, event and emotion, text normalisation:
    // 1 + 2 + 1 = 4 rows. The reshape below fails if this sum and k_prefix_rows differ.
    ggml_tensor *prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    prefix = ggml_reshape_3d(ctx, prefix, d_in, k_prefix_rows, 1);
    // ggml_concat needs equal batch sizes on both sides, so the one prefix is repeated for each
    // utterance. The new tensor only gives the target shape.
    if (B > 1) prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_in, k_prefix_rows, B));
    g.with_prefix = dumped(ggml_concat(ctx, prefix, g.features, 1), "enc.input.with_prefix");

    g.stack = sanm_encoder::build_stack(ctx, w.encoder, hp.enc, g.with_prefix, g.pe, params);
    // The headless graph ends at the encoder rows, which run_head then feeds to build_head_graph.
    // Marking the end as an output keeps its memory from being reused before it is read.
    if (!head) {
        g.out = g.stack.out;
        ggml_set_output(g.out);
        g.graph = graph_exec::new_graph_over(ctx, k_graph_nodes, g.out, "sensevoice encoder");
        return g;
    }
    g.logits = ggml_set_name(ops::linear(ctx, g.stack.out, w.ctc_w, w.ctc_b), "ctc.logits.raw");
    // The softmax runs over the first dimension, the vocabulary, so each row is normalised by
    // itself. The decoder relies on this and does not normalise again.
    g.out = ggml_set_name(ggml_log(ctx, ggml_soft_max(ctx, g.logits)), "ctc.log_probs");
    ggml_set_output(g.out);

    g.graph = graph_exec::new_graph_over(ctx, k_graph_nodes, g.out, "sensevoice encoder");
    return g;
}

// Applies the same projection, softmax and log as the head branch of build_encoder_graph, to n
// rows supplied by the host. Keep the two in step, or a dumping run would give other results than
// a normal one.
HeadGraph build_head_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp, int n) {
    HeadGraph g;
    if (ctx == nullptr || n <= 0) {
        log_msg(VELORA_LOG_ERROR, "sensevoice head: invalid arg (ctx=%p, n_rows=%d)", static_cast<void *>(ctx), n);
        return g;
    }
    g.rows = named_input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc.d_model, n), "ctc.head.in");
    ggml_tensor *logits = ggml_set_name(ops::linear(ctx, g.rows, w.ctc_w, w.ctc_b), "ctc.logits.raw");
    g.out = ggml_set_name(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
    ggml_set_output(g.out);
    g.graph = graph_exec::new_graph_over(ctx, k_graph_nodes, g.out, "sensevoice head");
    return g;
}

} // namespace sensevoice
} // namespace velora
