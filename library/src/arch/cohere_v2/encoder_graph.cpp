// The cohere_v2 encoder graph: stem, rotary conformer blocks, final norm and projection, heads.
#include "arch/cohere_v2/encoder_graph.h"

#include <cmath>
#include <cstdio>

#include "arch/cohere_v2/encoder_builder.h"
#include "common/nn/attention.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"

namespace velora {
namespace cohere_v2 {
namespace {

// Builds the encoder's ggml graph from mel input to the projected output, computing nothing
// itself. The parts share a Builder, whose EncoderGraph collects inputs, masks and dump tensors.
// The stem must come first because it sets the frame counts from which make_inputs sizes the
// rotary tables and decides whether masks exist; the blocks then read both. Two block outputs are
// kept as taps for the optional heads, while the last block goes on through the final norm and
// projection.
constexpr size_t k_encoder_graph_nodes = 32768;

std::string block_name(int i, const char *suffix) {
    char n[64];
    std::snprintf(n, sizeof n, "enc.block.%d%s", i, suffix);
    return n;
}

struct DumpPlan {
    bool marked = false; // block 0, the two taps and the last block
    bool full = false;   // level 3, not a long-form piece
    // The block's result only: each block at level 3, just the marked ones at level 2, none for a
    // long-form piece.
    bool out = false;
};

DumpPlan dump_plan(const Builder &b, int i) {
    DumpPlan p;
    // With debugging off the plan stays all false, so no tensor is marked.
    if (!debug::enabled()) return p;
    const HParams &hp = b.hp;
    p.marked = i == 0 || i == hp.ts_ctc_layer || i == hp.ts_boundary_layer || i == hp.encoder_n_layers - 1;
    p.full = p.marked && b.cfg.dump_level >= 3 && !b.cfg.long_form_piece;
    p.out = !b.cfg.long_form_piece && (b.cfg.dump_level >= 3 || (b.cfg.dump_level == 2 && p.marked));
    return p;
}

ggml_tensor *self_attention(Builder &b, const EncBlock &e, ggml_tensor *h, const DumpPlan &dp, int i) {
    ggml_context *ctx = b.ctx;
    const int64_t d = b.hp.encoder_d_model, hd = b.hp.encoder_head_dim, nh = b.hp.encoder_n_heads, T = h->ne[1];
    ggml_tensor *q, *k, *v;
    // The packed projection holds d query values, then d keys, then d values per frame, hence the
    // offsets 0, d and 2d. In either form hd * nh must equal d, or the reshape after attention
    // fails.
    if (e.attn_qkv != nullptr) {
        ggml_tensor *y = ggml_mul_mat(ctx, e.attn_qkv, h); // [3d, T]
        const size_t es = ggml_element_size(y);
        q = ggml_view_3d(ctx, y, hd, nh, T, hd * es, y->nb[1], 0);
        k = ggml_view_3d(ctx, y, hd, nh, T, hd * es, y->nb[1], d * es);
        v = ggml_view_3d(ctx, y, hd, nh, T, hd * es, y->nb[1], 2 * d * es);
    } else {
        q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, e.attn_q, h), hd, nh, T);
        k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, e.attn_k, h), hd, nh, T);
        v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, e.attn_v, h), hd, nh, T);
    }
    // Queries and keys are normalised per head before they are rotated; values get neither step.
    q = b.rope(b.norm(q, e.q_norm));
    k = b.rope(b.norm(k, e.k_norm));
    ops::AttentionParams ap;
    ap.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
    // Null when every frame is valid, in which case attention runs unmasked.
    ap.mask = b.g.attn_mask;
    ap.name = "enc.attn";
    ggml_tensor *ctx_out = ops::attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                          ggml_permute(ctx, v, 0, 2, 1, 3), ap); // [hd, nh, T]
    ggml_tensor *o = ops::linear(ctx, ggml_reshape_2d(ctx, ctx_out, d, T), e.attn_out, e.attn_out_bias);
    if (dp.full) b.mark(o, block_name(i, ".attn.out"));
    return o;
}

// Gated pointwise convolution, depthwise convolution over time, normalisation, SiLU and a second
// pointwise projection. It takes and returns [d, T].
ggml_tensor *conv_module(Builder &b, const EncBlock &e, ggml_tensor *h, const DumpPlan &dp, int i) {
    ggml_context *ctx = b.ctx;
    const int64_t d = b.hp.encoder_d_model, T = h->ne[1], K = b.hp.encoder_conv_kernel;
    ggml_tensor *u = ops::linear(ctx, h, e.conv_pw1, e.conv_pw1_bias); // [2d, T]
    const size_t es = ggml_element_size(u);
    ggml_tensor *a = ggml_view_2d(ctx, u, d, T, u->nb[1], 0);
    ggml_tensor *gate = ggml_view_2d(ctx, u, d, T, u->nb[1], d * es);
    // The first half of the channels is gated by the sigmoid of the second.
    ggml_tensor *g = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));
    // Padding frames are zeroed before the depthwise convolution, which would otherwise mix them
    // into the valid frames near the end.
    if (b.g.conv_mask != nullptr) g = ggml_mul(ctx, g, b.g.conv_mask);
    ggml_tensor *gt = ggml_cont(ctx, ggml_transpose(ctx, g)); // [T, d]
    // ggml_ssm_conv returns input length - K + 1 frames, so padding both sides keeps T: with K =
    // 9, pad is 4 and T + 8 - 8 = T. K must be odd; K = 8 would give T - 1 and break the reshape
    // below.
    const int pad = static_cast<int>((K - 1) / 2);
    gt = ggml_pad_ext(ctx, gt, pad, pad, 0, 0, 0, 0, 0, 0);
    gt = ggml_reshape_3d(ctx, gt, gt->ne[0], d, 1);
    ggml_tensor *kernel = e.conv_dw;
    if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    kernel = ggml_reshape_2d(ctx, kernel, K, d);
    ggml_tensor *y = ggml_ssm_conv(ctx, gt, kernel); // [d, T, 1]
    y = ggml_reshape_2d(ctx, y, d, T);
    if (e.conv_dw_bias != nullptr) y = ggml_add(ctx, y, e.conv_dw_bias);
    // At inference batch normalisation is a fixed scale and shift per channel, so two tensors are
    // enough.
    y = ggml_add(ctx, ggml_mul(ctx, y, e.bn_scale), e.bn_shift);
    y = ops::linear(ctx, ggml_silu(ctx, y), e.conv_pw2, e.conv_pw2_bias);
    if (dp.full) b.mark(y, block_name(i, ".conv.out"));
    return y;
}

// Feed-forward, attention, convolution and a second feed-forward, each fed by a norm of the
// running x and added back to it. Only the two feed-forward results are multiplied by the residual
// scale.
ggml_tensor *encoder_block(Builder &b, const EncBlock &e, ggml_tensor *x, int i) {
    ggml_context *ctx = b.ctx;
    const DumpPlan dp = dump_plan(b, i);
    const float rs = b.hp.encoder_ffn_residual_scale;
    ggml_tensor *h = b.norm(x, e.norm_ff1);
    if (dp.full) b.mark(h, block_name(i, ".ff1.norm"));
    const FfnSlots ff1{e.ff1_gate, e.ff1_gate_bias, e.ff1_up,      e.ff1_up_bias,
                       e.ff1_down, e.ff1_down_bias, e.ff1_gate_up, e.ff1_gate_up_bias};
    x = ggml_add(ctx, x, ggml_scale(ctx, b.ffn(h, ff1, dp.full, block_name(i, ".ff1")), rs));
    h = b.norm(x, e.norm_attn);
    if (dp.full) b.mark(h, block_name(i, ".attn.norm"));
    x = ggml_add(ctx, x, self_attention(b, e, h, dp, i));
    h = b.norm(x, e.norm_conv);
    if (dp.full) b.mark(h, block_name(i, ".conv.norm"));
    x = ggml_add(ctx, x, conv_module(b, e, h, dp, i));
    h = b.norm(x, e.norm_ff2);
    if (dp.full) b.mark(h, block_name(i, ".ff2.norm"));
    const FfnSlots ff2{e.ff2_gate, e.ff2_gate_bias, e.ff2_up,      e.ff2_up_bias,
                       e.ff2_down, e.ff2_down_bias, e.ff2_gate_up, e.ff2_gate_up_bias};
    x = ggml_add(ctx, x, ggml_scale(ctx, b.ffn(h, ff2, dp.full, block_name(i, ".ff2")), rs));
    if (dp.out) b.mark(x, block_name(i, ".out"));
    return x;
}

void make_inputs(Builder &b, int64_t Te, int64_t Tev) {
    ggml_context *ctx = b.ctx;
    const int64_t hd = b.hp.encoder_head_dim;
    b.g.rope_cos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd, Te);
    b.g.rope_sin = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd, Te);
    ggml_set_name(b.g.rope_cos, "enc.rope.cos");
    ggml_set_name(b.g.rope_sin, "enc.rope.sin");
    ggml_set_input(b.g.rope_cos);
    ggml_set_input(b.g.rope_sin);
    // Masks are created only when some frames are padding. Otherwise both stay null, and whoever
    // fills the inputs has to check for that.
    if (Tev < Te) {
        b.g.attn_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Te, Te);
        b.g.conv_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, Te);
        ggml_set_name(b.g.attn_mask, "enc.attn_mask");
        ggml_set_name(b.g.conv_mask, "enc.conv_mask");
        ggml_set_input(b.g.attn_mask);
        ggml_set_input(b.g.conv_mask);
    }
}

} // namespace

ggml_tensor *Builder::norm(ggml_tensor *x, ggml_tensor *w) const {
    // Root-mean-square scaling only: no mean is subtracted and no bias added.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.encoder_rms_norm_eps), w);
}

ggml_tensor *Builder::ffn(ggml_tensor *x, const FfnSlots &s, bool dump, const std::string &name) {
    ggml_tensor *act;
    if (s.gate_up != nullptr) {
        act = ggml_swiglu(ctx, ops::linear(ctx, x, s.gate_up, s.gate_up_bias));
    } else {
        act = ggml_swiglu_split(ctx, ops::linear(ctx, x, s.gate, s.gate_bias), ops::linear(ctx, x, s.up, s.up_bias));
    }
    if (dump) mark(act, name + ".swiglu");
    ggml_tensor *out = ops::linear(ctx, act, s.down, s.down_bias);
    if (dump) mark(out, name + ".out");
    return out;
}

ggml_tensor *Builder::rope(ggml_tensor *x) const {
    // x is [head dim, heads, frames]; the reshaped tables broadcast over the heads.
    const int64_t hd = x->ne[0], T = x->ne[2];
    return rope_rotate_half(ctx, x, ggml_reshape_3d(ctx, g.rope_cos, hd, 1, T),
                            ggml_reshape_3d(ctx, g.rope_sin, hd, 1, T));
}

ggml_tensor *Builder::mark(ggml_tensor *t, const std::string &name) {
    debug::mark_tensor_for_dump(t);
    g.dumps.emplace_back(name, t);
    return t;
}

// Computes x * cos + r * sin, where r is x with its halves swapped and the new first half negated:
// [1, 2, 3, 4] gives [-3, -4, 1, 2]. The first dimension must be even, and the tables must span
// all of it, not half. The decoder's general form uses this too.
ggml_tensor *rope_rotate_half(ggml_context *ctx, ggml_tensor *x, ggml_tensor *cos, ggml_tensor *sin) {
    // The copy gives the half views a dense layout whatever view or permutation came in.
    x = ggml_cont(ctx, x);
    const int64_t half = x->ne[0] / 2;
    const size_t es = ggml_element_size(x);
    ggml_tensor *lo = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor *hi = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], half * es);
    ggml_tensor *r = ggml_concat(ctx, ggml_neg(ctx, hi), lo, 0);
    return ggml_add(ctx, ggml_mul(ctx, x, cos), ggml_mul(ctx, r, sin));
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const EncoderConfig &cfg) {
    EncoderGraph g;
    g.graph = ggml_new_graph_custom(ctx, k_encoder_graph_nodes, false);
    // The builder refers to g, so everything it marks or creates ends up in the returned graph.
    Builder b{ctx, hp, cfg, g};
    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cfg.n_mel_frames, hp.encoder_num_mel_bins);
    ggml_set_name(g.mel_in, "enc.mel.in");
    ggml_set_input(g.mel_in);
    const bool light = debug::enabled() && cfg.dump_level >= 2 && !cfg.long_form_piece;
    ggml_tensor *x = build_stem(b, w);
    if (light) b.mark(x, "enc.pre_encode.out");
    make_inputs(b, g.n_frames, g.n_valid);
    ggml_tensor *ctc_tap = nullptr, *boundary_tap = nullptr;
    for (int i = 0; i < hp.encoder_n_layers; ++i) {
        x = encoder_block(b, w.enc_blocks[static_cast<size_t>(i)], x, i);
        // Taps are taken before the final norm. A layer index outside the block range leaves its
        // tap null.
        if (i == hp.ts_ctc_layer) ctc_tap = x;
        if (i == hp.ts_boundary_layer) boundary_tap = x;
    }
    x = b.norm(x, w.enc_final_norm);
    // A long-form piece marks its final norm at any level above 0, others from level 2.
    const bool results = debug::enabled() && (cfg.long_form_piece ? cfg.dump_level > 0 : cfg.dump_level >= 2);
    if (results) b.mark(x, "enc.final");
    g.out = ggml_mul_mat(ctx, w.enc_dec_proj, x);
    ggml_set_name(g.out, "enc_dec_proj.out");
    ggml_set_output(g.out);
    if (light) b.mark(g.out, "enc_dec_proj.out");
    ggml_build_forward_expand(g.graph, g.out);
    // The heads come after the main output has been expanded, so they add to a graph that already
    // holds the shared encoder nodes.
    if (cfg.with_heads) build_heads(b, w, ctc_tap, boundary_tap);
    for (const auto &d : g.dumps)
        ggml_build_forward_expand(g.graph, d.second);
    return g;
}

} // namespace cohere_v2
} // namespace velora
