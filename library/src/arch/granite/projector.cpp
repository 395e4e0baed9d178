/*
 * Builds the ggml graph that turns encoder frames into rows for the language model. The frames are
 * padded to whole windows and reshaped so that the window is the third dimension; a normalized
 * copy of the learned queries is tiled over the windows, run through the Q-Former layers, and
 * finally flattened and mapped linearly. Nothing is computed here: the caller fills the input
 * tensors and runs the graph.
 */
#include "arch/granite/projector.h"

#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/window_attention.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace granite {
namespace {

constexpr size_t k_graph_nodes = 4096;

ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    return ops::scale_shift(ctx, ggml_norm(ctx, x, eps), w, b);
}

// Post-norm layout: each of the three steps adds its input back and normalizes the sum. The
// queries first attend to one another, then to the frames, and then pass through the feed-forward
// part.
ggml_tensor *qformer_layer(ggml_context *ctx, ggml_tensor *t, ggml_tensor *frames, const GraniteProjBlock &k,
                           const GraniteHParams &hp) {
    const int heads = hp.prj_n_heads, d = hp.prj_hidden / hp.prj_n_heads;
    const float eps = hp.prj_layer_norm_eps;
    ggml_tensor *s =
        ops::window_attention(ctx, ops::linear(ctx, t, k.sa_q_w, k.sa_q_b), ops::linear(ctx, t, k.sa_k_w, k.sa_k_b),
                              ops::linear(ctx, t, k.sa_v_w, k.sa_v_b), heads, d, "proj.attn");
    t = norm(ctx, ggml_add(ctx, ops::linear(ctx, s, k.sa_out_w, k.sa_out_b), t), k.norm_sa_w, k.norm_sa_b, eps);
    // Queries come from t, but keys and values come from the encoder frames; this is the one place
    // where audio enters the layer.
    ggml_tensor *c = ops::window_attention(ctx, ops::linear(ctx, t, k.ca_q_w, k.ca_q_b),
                                           ops::linear(ctx, frames, k.ca_k_w, k.ca_k_b),
                                           ops::linear(ctx, frames, k.ca_v_w, k.ca_v_b), heads, d, "proj.attn");
    t = norm(ctx, ggml_add(ctx, ops::linear(ctx, c, k.ca_out_w, k.ca_out_b), t), k.norm_ca_w, k.norm_ca_b, eps);
    ggml_tensor *f = ops::gelu_erf(ctx, ops::linear(ctx, t, k.ffn_up_w, k.ffn_up_b), false);
    f = ops::linear(ctx, f, k.ffn_down_w, k.ffn_down_b);
    return norm(ctx, ggml_add(ctx, f, t), k.norm_ffn_w, k.norm_ffn_b, eps);
}

} // namespace

GraniteProjectorGraph projector_geometry(const GraniteHParams &hp, int32_t N) {
    GraniteProjectorGraph g;
    const int32_t W = hp.window_size;
    // Ceiling division: 32 frames with a window of 15 make (32 + 14) / 15 = 3 windows, so pad
    // becomes 45 - 32 = 13 and, at rate 5, n_audio becomes 9.
    g.n_windows = W > 0 && N > 0 ? (N + W - 1) / W : 0;
    g.n_audio = g.n_windows * (hp.downsample_rate > 0 ? W / hp.downsample_rate : 0);
    g.pad = W * g.n_windows - (g.n_windows > 0 ? N : 0);
    return g;
}

GraniteProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                            int32_t N) {
    GraniteProjectorGraph g = projector_geometry(hp, N);
    // The guard avoids dividing by zero when the head count is unset; the next test then reports
    // it.
    const int32_t d = hp.prj_n_heads > 0 ? hp.prj_hidden / hp.prj_n_heads : 0;
    if (hp.prj_n_heads < 1 || hp.prj_hidden != hp.prj_n_heads * d) {
        log_msg(VELORA_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                hp.prj_n_heads);
        return GraniteProjectorGraph{};
    }
    const int32_t n_q = queries_per_window(hp);
    if (ctx == nullptr || N < 1 || g.n_windows < 1 || n_q < 1 || n_q % k_stored_queries != 0) {
        log_msg(VELORA_LOG_ERROR, "granite projector: invalid arg (N=%d, queries per window=%d)", N, n_q);
        return GraniteProjectorGraph{};
    }
    const int64_t E = hp.prj_encoder_hidden_size, Hp = hp.prj_hidden, W = hp.window_size;
    g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, N);
    ggml_set_name(g.enc_in, "proj.enc_in");
    ggml_set_input(g.enc_in);
    ggml_tensor *frames = g.enc_in;
    // The padding is an input of its own, so the caller must write its values as well. Joined on
    // the frame axis it brings the count to exactly W * n_windows, without which the reshape below
    // would fail.
    if (g.pad > 0) {
        g.enc_pad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, g.pad);
        ggml_set_name(g.enc_pad, "proj.enc_pad");
        ggml_set_input(g.enc_pad);
        frames = ggml_concat(ctx, frames, g.enc_pad, 1);
    }
    frames = ggml_reshape_3d(ctx, frames, E, W, g.n_windows);

    ggml_tensor *q = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
    // Normalizing before the repeat does the work once for the three stored rows, not once per
    // window.
    q = norm(ctx, ggml_reshape_2d(ctx, q, Hp, k_stored_queries), w.qformer_norm_w, w.qformer_norm_b,
             hp.prj_layer_norm_eps);
    // The new 3-D tensor only supplies the target shape. With n_q = 6 the stored queries appear
    // twice in every window.
    ggml_tensor *t = ggml_repeat(ctx, q, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Hp, n_q, g.n_windows));
    for (const GraniteProjBlock &k : w.proj_blocks)
        t = qformer_layer(ctx, t, frames, k, hp);
    g.qformer_out = debug::mark_tensor_for_dump(ops::named(t, "proj.qformer.out"));
    // Merges the query and window axes, window after window, so that each row is one audio token
    // in time order.
    t = ggml_reshape_2d(ctx, t, Hp, int64_t{n_q} * g.n_windows);
    g.out = debug::mark_tensor_for_dump(ops::named(ops::linear(ctx, t, w.proj_linear_w, w.proj_linear_b), "proj.out"));
    ggml_set_output(g.out);
    g.graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return GraniteProjectorGraph{};
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace granite
} // namespace velora
