/*
 * Builds the two graphs of a streaming diarizer. build_chunk_pre_encode runs the mel frames of a
 * chunk through the convolution stem, and build_infer_graph takes embedded frames with their
 * position table through the conformer blocks and build_speaker_head, which stacks tf_block. Both
 * take their convolution choices from chunk_conv_policy. The builders only describe work: the
 * input tensors still have to be filled and the graph run before an output can be read. A failed
 * build returns a default-constructed record.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/fastconformer/block_settings.h"
#include "common/nn/attention.h"
#include "common/nn/conformer_stem.h"
#include "common/nn/graph_ops.h"
#include "common/sortformer_core/graphs.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace sortformer {
namespace {

constexpr size_t k_graph_nodes = 8192;

ggml_tensor *input(ggml_context *ctx, int64_t a, int64_t b, const char *name) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace

conformer::ConvPolicy chunk_conv_policy(const char *backend_name) {
    const char *backend = backend_name != nullptr ? backend_name : "";
    // strstr is case-sensitive, so both spellings are tried; a NULL name was replaced above
    // because strstr needs a string.
    const bool metal = std::strstr(backend, "Metal") != nullptr || std::strstr(backend, "metal") != nullptr;
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(backend_name);
    p.direct_conv0 = true;
    // Direct depthwise convolution is the default except on Metal; the two environment variables
    // are there to override that, and the module and the stem share the answer.
    const bool dw = conformer::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", !metal);
    p.direct_dw_module = dw;
    p.direct_dw_stem = dw;
    return p;
}

PreEncodeGraph build_chunk_pre_encode(ggml_context *ctx, const fastconformer::EncoderHParams &enc,
                                      const fastconformer::EncoderWeights &enc_w, int frames,
                                      const char *backend_name) {
    PreEncodeGraph g;
    if (ctx == nullptr || frames < 1) return g;
    ggml_tensor *mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, enc.frontend.num_mels, 1, 1);
    ggml_set_name(mel, "chunk.mel.in");
    ggml_set_input(mel);
    ggml_tensor *out = conformer::build_pre_encode(ctx, enc_w.pre_encode, mel, chunk_conv_policy(backend_name),
                                                   "chunk.pre_encode", "sortformer", nullptr);
    if (out == nullptr) return g;
    ggml_set_output(out);
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (graph == nullptr) return g;
    ggml_build_forward_expand(graph, out);
    // Filled last, so each early return above hands back an empty record.
    g.mel_in = mel;
    g.output = out;
    g.graph = graph;
    return g;
}

// Post-norm block: each residual sum is normalised after the addition, first around attention,
// then around the feed-forward. x is [width, frames] and comes back in that shape.
ggml_tensor *tf_block(ggml_context *ctx, const SortformerTfBlock &b, ggml_tensor *x, int width, int heads, int frames,
                      int layer) {
    // width must be a multiple of heads or the reshapes below fail: 192 over 8 heads gives 24 per
    // head.
    const int dh = width / heads;
    // q and k each take d_h^(-1/4), so that their product is scaled by 1 / sqrt(d_h).
    const float qk_scale = std::pow(static_cast<float>(dh), -0.25f);
    ggml_tensor *q = ggml_scale(ctx, ops::linear(ctx, x, b.q_w, b.q_b), qk_scale);
    ggml_tensor *k = ggml_scale(ctx, ops::linear(ctx, x, b.k_w, b.k_b), qk_scale);
    ggml_tensor *v = ops::linear(ctx, x, b.v_w, b.v_b);
    ggml_format_name(q, "tf.%d.q", layer);
    ggml_format_name(k, "tf.%d.k", layer);
    ggml_format_name(v, "tf.%d.v", layer);
    // Splits [width, frames] into [dh, heads, frames], then swaps the last two so that attention
    // runs over frames within each head.
    auto by_head = [&](ggml_tensor *t) {
        return ggml_permute(ctx, ggml_reshape_3d(ctx, t, dh, heads, frames), 0, 2, 1, 3);
    };
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "tf.%d.attn", layer);
    ops::AttentionParams p; // the softmax form, unscaled: q and k carry the scale
    p.contiguous_kv = true;
    p.name = prefix;
    ggml_tensor *o = ops::attention(ctx, by_head(q), by_head(k), by_head(v), p); // [dh, H, T_q]
    o = ggml_format_name(ops::linear(ctx, ggml_reshape_2d(ctx, o, width, frames), b.out_w, b.out_b), "tf.%d.attn_proj",
                         layer);
    x = ggml_format_name(ops::layer_norm(ctx, ggml_add(ctx, x, o), b.norm_1_w, b.norm_1_b), "tf.%d.norm_1", layer);
    ggml_tensor *f =
        ops::linear(ctx, ggml_relu(ctx, ops::linear(ctx, x, b.ff_in_w, b.ff_in_b)), b.ff_out_w, b.ff_out_b);
    x = ggml_add(ctx, x, ggml_format_name(f, "tf.%d.ffn.out", layer));
    return ops::layer_norm(ctx, x, b.norm_2_w, b.norm_2_b);
}

// Maps encoder frames to one activity value per speaker and frame, [max_speakers, frames]. proj
// and tf may be NULL when the caller does not want the intermediate tensors.
ggml_tensor *build_speaker_head(ggml_context *ctx, const SortformerHParams &hp, const SortformerWeights &w,
                                ggml_tensor *x, int frames, ggml_tensor **proj, ggml_tensor **tf) {
    ggml_tensor *y = ops::named(ops::linear(ctx, x, w.encoder_proj_w, w.encoder_proj_b), "enc.encoder_proj.out");
    if (proj != nullptr) *proj = y;
    for (size_t i = 0; i < w.blocks.size(); ++i)
        y = tf_block(ctx, w.blocks[i], y, hp.tf_d_model, hp.tf_n_heads, frames, static_cast<int>(i));
    ops::named(y, "enc.transformer.out");
    if (tf != nullptr) *tf = y;
    y = ggml_relu(ctx, y);
    y = ggml_relu(ctx, ops::linear(ctx, y, w.fc1_w, w.fc1_b));
    y = ops::linear(ctx, y, w.single_spk_head_w, w.single_spk_head_b);
    // A sigmoid scores each speaker on its own, so several can be active in one frame; a softmax
    // would make them compete.
    return ops::named(ggml_sigmoid(ctx, y), "diar.preds");
}

InferGraph build_infer_graph(ggml_context *ctx, const SortformerHParams &hp, const fastconformer::EncoderHParams &enc,
                             const fastconformer::EncoderWeights &enc_w, const SortformerWeights &w, int frames,
                             const char *backend_name) {
    InferGraph g;
    if (ctx == nullptr || frames < 1) return g;
    const int E = enc.d_model;
    ggml_tensor *concat = input(ctx, E, frames, "stream.concat.in");
    // One entry per relative offset from -(frames - 1) to frames - 1: 4 frames need 7. The cast
    // comes first so that the doubling happens in 64 bits.
    ggml_tensor *pos = input(ctx, E, 2 * static_cast<int64_t>(frames) - 1, "stream.pos_emb.in");
    ggml_tensor *x = ggml_scale(ctx, ggml_reshape_3d(ctx, concat, E, frames, 1), std::sqrt(static_cast<float>(E)));

    // The record of encoder_hparams: symmetric convolution context, batch norm.
    const conformer::BlockParams bp =
        fastconformer::encoder_block_params(enc, chunk_conv_policy(backend_name), GGML_TYPE_COUNT);
    for (size_t i = 0; i < enc_w.blocks.size(); ++i) {
        x = conformer::build_conformer_block(ctx, x, pos, enc_w.blocks[i].view(fastconformer::conv_norm_batch), bp,
                                             nullptr);
        if (x == nullptr) {
            log_msg(VELORA_LOG_ERROR, "sortformer streaming: block %zu attention could not be built", i);
            return InferGraph{};
        }
    }
    // Drops the batch dimension of 1 that was added for the conformer blocks, as the speaker head
    // works on [width, frames].
    ggml_tensor *enc_out = debug::mark_tensor_for_dump(ops::named(ggml_reshape_2d(ctx, x, E, frames), "enc.out"));
    InferGraph out;
    ggml_tensor *preds = build_speaker_head(ctx, hp, w, enc_out, frames, &out.proj_out, &out.transformer_out);
    ggml_set_output(preds);
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (graph == nullptr) return InferGraph{};
    // Walking back from preds pulls in each node it depends on, including the intermediate tensors
    // recorded in out.
    ggml_build_forward_expand(graph, preds);
    out.concat_in = concat;
    out.pos_emb = pos;
    out.encoder_out = enc_out;
    out.preds = preds;
    out.graph = graph;
    return out;
}

} // namespace sortformer
} // namespace velora
