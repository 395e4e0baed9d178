/*
 * Builds and allocates the compute graph for one step of the chunk loop. Stacked mel rows are
 * projected to embeddings, joined behind the p earlier ones, run through the transformer blocks
 * and upsampled by U into speaker probabilities. build_step_graph creates the context, lets build
 * add the tensors and record their handles in StepGraph, then expands the graph, prepares the
 * scheduler and allocates. Input tensors have memory only after that last step, so they must be
 * filled after a successful return and before the run.
 */
#include "arch/nemotron3_diar/step_graph.h"

#include <cstdio>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/nemotron3_session.h"
#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/norm_op.h"
#include "common/nn/sgemm_op.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace nemotron3_diar {
namespace {

constexpr uint64_t k_step_ctx_bytes = 33554432;
constexpr size_t k_step_graph_nodes = 16384;

ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    return ops::layer_norm_affine(ctx, x, w, b, eps, ops::on_host(w));
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x, bool host) {
    ggml_tensor *y = ops::mul_mat_sgemm(ctx, w, x, host);
    // A null bias is allowed and leaves the plain product.
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Self-attention over the whole window without a mask; queries and keys rotated in one operation.
ggml_tensor *attention(ggml_context *ctx, const Nemotron3DiarHParams &hp, ggml_tensor *qkv, ggml_tensor *positions,
                       int64_t T, bool flash, bool host) {
    const int64_t D = hp.d_model, nh = hp.n_heads, hd = D / nh;
    const size_t f = sizeof(float);
    // Each qkv row holds D queries, D keys and D values. The view treats queries and keys as 2 *
    // nh heads, so one rotation covers both; with D = 512 and 8 heads it is 16 heads of 64.
    ggml_tensor *qk = ggml_view_3d(ctx, qkv, hd, 2 * nh, T, hd * f, qkv->nb[1], 0);
    ggml_tensor *r = ggml_rope_ext(ctx, qk, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0,
                                   hp.rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // Passing the time stride before the head stride yields [hd, T, nh] without a copy. Keys start
    // nh heads after the queries.
    ggml_tensor *q = ggml_view_3d(ctx, r, hd, T, nh, r->nb[2], r->nb[1], 0);
    ggml_tensor *k = ggml_view_3d(ctx, r, hd, T, nh, r->nb[2], r->nb[1], static_cast<size_t>(nh) * r->nb[1]);
    // Values are the last third of the row and are not rotated; with D = 512 they start at byte 2
    // * 512 * 4 = 4096.
    const size_t v_off = static_cast<size_t>(2 * D) * f;
    ggml_tensor *v = ggml_view_3d(ctx, qkv, hd, T, nh, qkv->nb[1], hd * f, v_off);
    ggml_tensor *a = ops::attention(ctx, q, k, v, ops::attention_params(hd, nullptr, flash, host, "enc.attn"));
    return ggml_reshape_2d(ctx, a, D, T); // [hd, nh, T] -> [D, T]
}

// The name is set in any case; only a dump run also marks the tensor and records what the marking
// returns.
void named(ggml_tensor *t, const char *name, bool dump, StepGraph &g) {
    ggml_set_name(t, name);
    if (dump) g.dumps.emplace_back(name, debug::mark_tensor_for_dump(t));
}

void build(ggml_context *ctx, const Nemotron3DiarModel &m, int32_t t_enc, int32_t p, bool flash, bool dump,
           StepGraph &g) {
    const Nemotron3DiarHParams &hp = m.hparams;
    const Nemotron3DiarWeights &w = m.weights;
    const int64_t D = hp.d_model, H = hp.head_d_model, U = hp.upsample_factor, T = t_enc + p;
    const float eps = hp.layer_norm_eps;
    // One test serves all products, since stored and promoted weights are both allocated on the
    // plan's primary backend.
    const bool host = ops::on_host(w.pre_encode_w);
    // One input row stacks subsampling_factor mel frames: 128 bins and a factor of 8 would make
    // 1024 values per encoder frame.
    g.mel_in =
        ggml_new_tensor_3d(ctx, GGML_TYPE_F32, static_cast<int64_t>(hp.feat_in) * hp.subsampling_factor, t_enc, 1);
    ggml_set_name(g.mel_in, "step.mel.in");
    ggml_set_input(g.mel_in);
    // Without earlier embeddings no such input is created and g.prev_in stays unset, so it must be
    // filled only when p > 0.
    if (p > 0) {
        g.prev_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, p, 1);
        ggml_set_name(g.prev_in, "step.prev.in");
        ggml_set_input(g.prev_in);
    }
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_set_name(g.positions, "step.positions");
    ggml_set_input(g.positions);

    g.pre = ops::mul_mat_sgemm(ctx, w.pre_encode_w, ggml_reshape_2d(ctx, g.mel_in, g.mel_in->ne[0], t_enc), host);
    named(g.pre, "enc.pre_encode.out", dump, g);
    // Without this flag the allocator could reuse the memory once later nodes have consumed it,
    // and the embeddings could not be read back after the run.
    ggml_set_output(g.pre);
    ggml_tensor *x = g.pre;
    // Earlier embeddings come first, so the window occupies rows p to T - 1. They are joined
    // before embed_norm, which means prev_in must hold unnormalised pre-encode rows, as g.pre
    // gives them.
    if (p > 0) x = ggml_concat(ctx, ggml_reshape_2d(ctx, g.prev_in, D, p), g.pre, 1);
    x = norm(ctx, x, w.embed_norm_w, w.embed_norm_b, eps);
    if (dump) g.dumps.emplace_back("enc.embed_norm.out", debug::mark_tensor_for_dump(x));
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        const Nemotron3DiarBlock &b = w.blocks[i];
        // Each block normalises before its sublayer and adds the result to the unnormalised x,
        // first for attention and then for the feed-forward part.
        ggml_tensor *a = norm(ctx, x, b.norm_1_w, b.norm_1_b, eps);
        ggml_tensor *qkv = ops::mul_mat_sgemm(ctx, b.qkv_w, a, host);
        x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attention(ctx, hp, qkv, g.positions, T, flash, host), host));
        ggml_tensor *h = norm(ctx, x, b.norm_2_w, b.norm_2_b, eps);
        ggml_tensor *hidden = ops::bias_gelu_erf(ctx, ops::mul_mat_sgemm(ctx, b.ff_in_w, h, host), b.ff_in_b, 0, host);
        x = ggml_add(ctx, x, linear(ctx, b.ff_out_w, b.ff_out_b, hidden, host));
        if (dump) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.layers.%d.out", static_cast<int>(i));
            g.dumps.emplace_back(name, debug::mark_tensor_for_dump(x));
        }
    }
    ggml_tensor *z = norm(ctx, x, w.final_norm_w, w.final_norm_b, eps);
    named(z, "enc.final_norm.out", dump, g);
    ggml_tensor *e = linear(ctx, w.encoder_proj_w, w.encoder_proj_b, z, host);
    named(e, "diar.encoder_proj.out", dump, g);
    ggml_tensor *et = ggml_cont(ctx, ggml_transpose(ctx, e)); // [T, H]
    // Stride 1, padding 1 and dilation 1 with a kernel of 3 give T + 2 - 3 + 1 = T columns, so the
    // frame count is unchanged. Each column gathers 3 * H inputs.
    ggml_tensor *cols = ggml_im2col(ctx, w.upsample_conv_w, et, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
    // Flattening the kernel to [3H, UH] turns the convolution into one matrix product over those
    // columns.
    ggml_tensor *kernel = ggml_reshape_2d(ctx, w.upsample_conv_w, 3 * H, U * H);
    ggml_tensor *conv =
        ggml_add(ctx, ops::mul_mat_sgemm(ctx, kernel, ggml_reshape_2d(ctx, cols, 3 * H, T), host), w.upsample_conv_b);
    named(conv, "diar.subpixel_conv.out", dump, g);
    // Each frame's U * H channels become U consecutive rows of H, so frame t fills rows U * t to U
    // * t + U - 1. With U = 8, 100 frames become 800 rows.
    ggml_tensor *up = ggml_reshape_3d(ctx, conv, H, U * T, 1);
    named(up, "diar.upsample.out", dump, g);
    ggml_tensor *u = ggml_relu(ctx, ggml_reshape_2d(ctx, up, H, U * T));
    u = ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, u, host));
    ggml_tensor *logits = linear(ctx, w.head_w, w.head_b, u, host);
    named(logits, "diar.logits", dump, g);
    g.probs = ggml_sigmoid(ctx, logits);
    ggml_set_name(g.probs, "diar.probs");
    ggml_set_output(g.probs);
}

} // namespace

velora_status build_step_graph(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, int32_t t_enc, int32_t p,
                               bool flash, bool dump, StepGraph &out) {
    // Drops handles of an earlier build; a stale prev_in would otherwise survive into a graph with
    // p = 0.
    out = StepGraph{};
    if (!graph_exec::new_compute_ctx(s, k_step_ctx_bytes)) return VELORA_ERR_BACKEND;
    build(s.graph_ctx, m, t_enc, p, flash, dump, out);
    out.graph = graph_exec::new_graph(s.graph_ctx, k_step_graph_nodes);
    if (out.graph == nullptr) return VELORA_ERR_BACKEND;
    ggml_build_forward_expand(out.graph, out.probs);
    ggml_build_forward_expand(out.graph, out.pre);
    // A tensor returned for dumping need not lie on the path to probs, so each is expanded
    // explicitly to make sure it is computed.
    for (const auto &d : out.dumps)
        ggml_build_forward_expand(out.graph, d.second);
    // The scheduler must exist before allocation, and it gets the same node limit as the graph so
    // that it can hold it.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, "nemotron3_diar", k_step_graph_nodes))
        return VELORA_ERR_BACKEND;
    if (!graph_exec::alloc_graph(s, out.graph, "nemotron3_diar", 1)) {
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: graph alloc failed (T_cat=%d, B=%d)", t_enc + p, 1);
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

} // namespace nemotron3_diar
} // namespace velora
