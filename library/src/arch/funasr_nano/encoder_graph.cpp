// The funasr_nano encoder graph (the shared SAN-M stack over the LFR frames) and the adaptor graph
// (two linear layers, then pre-norm transformer blocks with full attention).
#include "arch/funasr_nano/graphs.h"

#include <cmath>
#include <cstdio>

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace funasr_nano {
namespace {

// ggml_norm only normalizes each row to zero mean and unit variance; the learned scale and bias
// are applied separately.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    return ops::scale_shift(ctx, ggml_norm(ctx, x, eps), w, b);
}

// [D x H, T] -> [D, T, H], contiguous.
ggml_tensor *heads(ggml_context *ctx, ggml_tensor *x, int64_t d_head, int64_t n_heads) {
    const int64_t t = x->ne[1];
    // With 8 heads of 64 and 100 frames, [512, 100] becomes [64, 8, 100] and then [64, 100, 8].
    // The permute only changes strides, so ggml_cont is needed to lay the data out in that order.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, d_head, n_heads, t, 1), 0, 2, 1, 3));
}

// Both halves normalize their input and add their output to the unnormalized y, so the shape
// [llm_dim, t] is the same going in and coming out, and blocks can be chained.
ggml_tensor *adaptor_block(ggml_context *ctx, ggml_tensor *y, const AdaptorBlock &k, const AdaptorHParams &a,
                           int index) {
    const int64_t t = y->ne[1];
    ggml_tensor *h = norm(ctx, y, k.norm_attn_w, k.norm_attn_b, a.layer_norm_eps);
    ggml_tensor *q = heads(ctx, ops::linear(ctx, h, k.q_w, k.q_b), a.d_head, a.n_heads);
    ggml_tensor *kk = heads(ctx, ops::linear(ctx, h, k.k_w, k.k_b), a.d_head, a.n_heads);
    ggml_tensor *v = heads(ctx, ops::linear(ctx, h, k.v_w, k.v_b), a.d_head, a.n_heads);
    char name[64];
    std::snprintf(name, sizeof name, "adaptor.blocks.%d.attn", index);
    ops::AttentionParams p = ops::attention_params(a.d_head, nullptr, true, ops::on_host(k.q_w), name);
    // Joins the heads again, which needs d_head x n_heads to equal llm_dim.
    ggml_tensor *att = ggml_reshape_2d(ctx, ops::attention(ctx, q, kk, v, p), a.llm_dim, t);
    y = ggml_add(ctx, y, ops::linear(ctx, att, k.out_w, k.out_b));
    // Takes the y that already includes the attention's output, not the block's input.
    ggml_tensor *g = norm(ctx, y, k.norm_ffn_w, k.norm_ffn_b, a.layer_norm_eps);
    g = ops::linear(ctx, ggml_relu(ctx, ops::linear(ctx, g, k.fc1_w, k.fc1_b)), k.fc2_w, k.fc2_b);
    return ggml_add(ctx, y, g);
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int n_lfr_frames) {
    EncoderGraph g;
    // The record goes back with null members, which encode_and_adapt tests before it uses the
    // graph.
    if (ctx == nullptr || n_lfr_frames <= 0) {
        log_msg(VELORA_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void *>(ctx), n_lfr_frames);
        return g;
    }
    const int64_t d_in = hp.enc.d_input;
    // ggml puts the fastest-varying dimension first, so each frame is a contiguous run of d_in
    // values, as in the host buffer. The values are written after allocation.
    g.features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, n_lfr_frames);
    ggml_set_input(g.features);
    ggml_set_name(g.features, "frontend.in");
    ggml_set_name(g.features, "frontend.fbank.lfr.cmvn.out");
    debug::mark_tensor_for_dump(g.features);
    g.pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, n_lfr_frames);
    ggml_set_input(g.pe);
    ggml_set_name(g.pe, "pe.in");
    // The encoder always takes the flash route of the SAN-M attention, whatever the session's flags.
    g.stack = sanm_encoder::build_stack(ctx, w.encoder, hp.enc, ggml_reshape_3d(ctx, g.features, d_in, n_lfr_frames, 1),
                                        g.pe, sanm_encoder::block_params(hp.enc));
    // Drops the batch dimension of 1 that was added for the stack.
    g.out = ggml_reshape_2d(ctx, g.stack.out, hp.enc.d_model, n_lfr_frames);
    // Marks the tensor as an output so the allocator does not hand its memory to another node
    // before it is read back.
    ggml_set_output(g.out);
    g.graph = graph_exec::new_graph_over(ctx, k_encoder_nodes, g.out, "funasr_nano encoder");
    return g;
}

// Maps each encoder frame to the decoder's width, from encoder_dim through pre_ffn_dim to llm_dim,
// and then refines the sequence with the blocks. The frame count T_in is kept throughout.
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, int T_in) {
    AdaptorGraph g;
    if (ctx == nullptr || T_in <= 0) {
        log_msg(VELORA_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T_in);
        return g;
    }
    const AdaptorHParams &a = hp.adaptor;
    g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.encoder_dim, T_in);
    ggml_set_input(g.in);
    ggml_set_name(g.in, "adaptor.enc_in");
    // Named and kept before the ReLU, so a dump shows the values ahead of the activation.
    g.linear1 = ggml_set_name(ops::linear(ctx, g.in, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
    debug::mark_tensor_for_dump(g.linear1);
    g.linear2 =
        ggml_set_name(ops::linear(ctx, ggml_relu(ctx, g.linear1), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
    debug::mark_tensor_for_dump(g.linear2);
    ggml_tensor *y = g.linear2;
    // Without blocks the second linear layer's output passes straight on and g.block0 stays null.
    for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
        y = adaptor_block(ctx, y, w.adaptor_blocks[i], a, static_cast<int>(i));
        if (i == 0) g.block0 = debug::mark_tensor_for_dump(ggml_set_name(y, "adaptor.blocks.0.out"));
    }
    // The copy gives the output a tensor of its own. With a single block y is also g.block0, and
    // naming y directly would overwrite the name its dump uses.
    g.out = ggml_cont(ctx, y);
    ggml_set_name(g.out, "adaptor.out");
    ggml_set_output(g.out);
    g.graph = graph_exec::new_graph_over(ctx, k_adaptor_nodes, g.out, "funasr_nano adaptor");
    return g;
}

} // namespace funasr_nano
} // namespace velora
