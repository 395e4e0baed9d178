// The projector graph: each captured layer normalised, projected with GELU, cut into windows of
// block_size frames; per window, queries (the mean of each downsample_rate frames plus the learned
// queries) attend to the window's frames plus their learned positions through the projector blocks,
// then the output norm and projection to the language model's width.
#include <cmath>

#include "arch/granite_nar/graphs.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/window_attention.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace granite_nar {
namespace {

constexpr size_t k_graph_nodes = 4096;

// ggml_norm has no learned part and works along the first dimension, the features of one frame or
// query; the stored scale and shift are applied afterwards.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    return ops::scale_shift(ctx, ggml_norm(ctx, x, eps), w, b);
}

// The learned positions and queries may be stored in another type; casting them lets them be added
// to F32 activations.
ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Each captured layer's E features normalised with its own layer norm, joined again.
ggml_tensor *normalised_layers(ggml_context *ctx, ggml_tensor *in, const GraniteNarWeights &w,
                               const GraniteNarHParams &hp, int32_t T) {
    const int64_t E = hp.encoder_dim;
    ggml_tensor *out = nullptr;
    for (int32_t i = 0; i < hp.num_encoder_layers; ++i) {
        // The layers lie side by side within a frame, so the view keeps the input's row stride and
        // only moves its start. With E = 1024, layer 2 begins 8192 bytes into each row.
        ggml_tensor *part = ggml_view_2d(ctx, in, E, T, in->nb[1], static_cast<size_t>(i) * E * sizeof(float));
        part = norm(ctx, ggml_cont(ctx, part), w.layer_norm_w[static_cast<size_t>(i)],
                    w.layer_norm_b[static_cast<size_t>(i)], hp.layernorm_eps);
        // Joining along dimension 0 in layer order restores the input's layout, which the
        // projection weights expect.
        out = out == nullptr ? part : ggml_concat(ctx, out, part, 0);
    }
    return out;
}

// Cross-attention and then a SiLU feed-forward, each normalising its input and adding its result
// back to q. Only q is normalised; kv is used as given and is the same for each block.
ggml_tensor *projector_block(ggml_context *ctx, ggml_tensor *q, ggml_tensor *kv, const GraniteNarProjBlock &k,
                             const GraniteNarHParams &hp) {
    const int heads = hp.prj_n_heads, d = hp.prj_hidden / hp.prj_n_heads;
    const float eps = hp.layernorm_eps;
    ggml_tensor *qn = norm(ctx, q, k.norm_attn_w, k.norm_attn_b, eps);
    ggml_tensor *a = ops::window_attention(ctx, ops::linear(ctx, qn, k.q_w, k.q_b), ops::linear(ctx, kv, k.k_w, k.k_b),
                                           ops::linear(ctx, kv, k.v_w, k.v_b), heads, d, "proj.attn");
    q = ggml_add(ctx, q, ops::linear(ctx, a, k.o_w, k.o_b));
    ggml_tensor *f = ops::linear(ctx, norm(ctx, q, k.norm_ffn_w, k.norm_ffn_b, eps), k.fc1_w, k.fc1_b);
    return ggml_add(ctx, q, ops::linear(ctx, ggml_silu(ctx, f), k.fc2_w, k.fc2_b));
}

// The mean of each run of `rate` frames of a window, [N, Q, n_w].
ggml_tensor *frame_means(ggml_context *ctx, ggml_tensor *y, int64_t rate, int64_t Q) {
    // Splits a window into Q runs: with 15 frames and rate 5, the view is [N, 5, 3, n_w]. If the
    // rate does not divide the window, the last frames fall outside the view: 16 frames still give
    // 3 runs, and the 16th enters no mean. It can still be attended to through kv.
    const int64_t N = y->ne[0], n_w = y->ne[2];
    ggml_tensor *runs = ggml_view_4d(ctx, y, N, rate, Q, n_w, y->nb[1], y->nb[1] * rate, y->nb[2], 0);
    // ggml_mean averages along dimension 0, so the frames of a run are moved there first.
    runs = ggml_cont(ctx, ggml_permute(ctx, runs, 1, 0, 2, 3)); // [rate, N, Q, n_w]
    return ggml_reshape_3d(ctx, ggml_mean(ctx, runs), N, Q, n_w);
}

} // namespace

GraniteNarProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteNarWeights &w,
                                               const GraniteNarHParams &hp, int32_t T) {
    GraniteNarProjectorGraph g;
    // The head width is this quotient, so a remainder would lose features. A refused build returns
    // g with a null graph, which the caller has to test.
    if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
        log_msg(VELORA_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
                hp.prj_n_heads);
        return g;
    }
    // A downsample rate of zero gives Q = 0, which the next test refuses.
    const int32_t B = hp.block_size, R = hp.downsample_rate, Q = R > 0 ? B / R : 0;
    if (ctx == nullptr || T < 1 || B < 1 || Q < 1) {
        log_msg(VELORA_LOG_ERROR, "granite_nar projector: invalid arg (T=%d, block_size=%d, downsample_rate=%d)", T, B,
                R);
        return g;
    }
    // Rounds up to whole windows. T = 32 with B = 15 and R = 5 gives 3 windows, 9 tokens and 13
    // padding frames. n_tokens therefore includes tokens made from padding, and the caller trims
    // them.
    g.n_windows = (T + B - 1) / B;
    g.n_tokens = g.n_windows * Q;
    g.pad = g.n_windows * B - T;
    const int64_t N = hp.prj_hidden;
    g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t{hp.encoder_dim} * hp.num_encoder_layers, T);
    ggml_set_name(g.enc_in, "proj.enc_in");
    ggml_set_input(g.enc_in);
    ggml_tensor *y = normalised_layers(ctx, g.enc_in, w, hp, T);
    y = ops::gelu_erf(ctx, ops::linear(ctx, y, w.layer_projector_w, w.layer_projector_b),
                      ops::on_host(w.layer_projector_w));
    // The padding joins after the projection and GELU, so padded frames are plain zeros rather
    // than the projection of zeros. The tensor exists only when padding is needed, and the caller
    // must fill it.
    if (g.pad > 0) {
        g.t_pad_zero = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, g.pad);
        ggml_set_name(g.t_pad_zero, "proj.t_pad_zero");
        ggml_set_input(g.t_pad_zero);
        y = ggml_concat(ctx, y, g.t_pad_zero, 1);
    }
    y = ggml_reshape_3d(ctx, ggml_cont(ctx, y), N, B, g.n_windows);
    // Positions go into the keys and values only; the means below are taken from y without them.
    // Both learned tensors are broadcast over the windows.
    ggml_tensor *kv = ggml_add(ctx, y, as_f32(ctx, w.window_positions));
    ggml_tensor *q = ggml_add(ctx, frame_means(ctx, y, R, Q), as_f32(ctx, w.query));
    for (const GraniteNarProjBlock &k : w.proj_blocks)
        q = projector_block(ctx, q, kv, k, hp);
    g.qformer_out = debug::mark_tensor_for_dump(ops::named(q, "proj.qformer.out"));
    ggml_tensor *o = ggml_reshape_2d(ctx, norm(ctx, q, w.out_norm_w, w.out_norm_b, hp.layernorm_eps), N, g.n_tokens);
    g.out = debug::mark_tensor_for_dump(ops::named(ops::linear(ctx, o, w.out_linear_w, w.out_linear_b), "proj.out"));
    // Marking it as an output keeps the allocator from reusing its memory before the caller reads
    // it.
    ggml_set_output(g.out);
    g.graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return GraniteNarProjectorGraph{};
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace granite_nar
} // namespace velora
