/*
 * Binds the encoder's weights, folds its batch norms and builds and feeds its compute graph.
 * Binding fills EncoderWeights and folding completes each block's bn_scale and bn_shift, which the
 * convolution module reads, so both come before build_encoder_graph. The graph builder creates the
 * inputs, projects the mel rows, chains encoder_block over the layers and joins the kept outputs
 * with the final one. EncoderGraph carries the input handles and block counts from there to
 * upload_encoder_inputs, which must be given the same geometry.
 */
#include "common/granite_conformer/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/fastconformer/batch_norm_fold.h"
#include "common/nn/conformer.h"
#include "common/nn/graph_ops.h"
#include "common/nn/shaw_attention.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace granite_conformer {
namespace {

using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

constexpr size_t k_graph_nodes = 16384;
constexpr float k_norm_eps = 1e-5f;
// Frames of one block of the convolution module's expansion and of a feed-forward half's hidden.
constexpr int32_t k_gate_rows = 256;

void bind_block(catalog::Binder &b, const EncoderGeometry &g, const EncoderNames &n, int i, EncBlock &k) {
    const int64_t H = g.hidden, A = int64_t{g.n_heads} * g.head_dim, I = H * g.conv_expansion;
    const int64_t F = g.ff_inner > 0 ? int64_t{g.ff_inner} : H * g.ff_mult;
    // Both storage forms have the same element count; the choice only changes the shape asked of
    // the lookup, and later code has to accept either.
    auto pointwise = [&](int64_t in, int64_t out, const char *suffix) {
        return g.pointwise_matrix ? b.get_layer(k_matrix, {in, out}, n.block_format, i, suffix)
                                  : b.get_layer(k_conv, {1, in, out}, n.block_format, i, suffix);
    };
    // The position table has one row per distance from -max_pos_emb to +max_pos_emb: 512 gives
    // 1025 rows, with distance 0 at row 512. precompute_pos_rows relies on that centre.
    const int64_t K = g.conv_kernel, P = int64_t{2} * g.max_pos_emb + 1;
    const BlockNames &s = n.block;
    const char *f = n.block_format;
    k.norm_ff1_w = b.get_layer(k_f32, {H}, f, i, s.norm_ff1_w);
    k.norm_ff1_b = b.get_layer(k_f32, {H}, f, i, s.norm_ff1_b);
    k.ff1_up_w = b.get_layer(k_matrix, {H, F}, f, i, s.ff1_up_w);
    k.ff1_up_b = b.get_layer(k_f32, {F}, f, i, s.ff1_up_b);
    k.ff1_down_w = b.get_layer(k_matrix, {F, H}, f, i, s.ff1_down_w);
    k.ff1_down_b = b.get_layer(k_f32, {H}, f, i, s.ff1_down_b);
    k.norm_attn_w = b.get_layer(k_f32, {H}, f, i, s.norm_attn_w);
    k.norm_attn_b = b.get_layer(k_f32, {H}, f, i, s.norm_attn_b);
    k.q_w = b.get_layer(k_matrix, {H, A}, f, i, s.q_w);
    // Keys and values share one matrix, hence 2 * A outputs; neither it nor the query matrix has a
    // bias.
    k.kv_w = b.get_layer(k_matrix, {H, 2 * A}, f, i, s.kv_w);
    k.out_w = b.get_layer(k_matrix, {A, H}, f, i, s.out_w);
    k.out_b = b.get_layer(k_f32, {H}, f, i, s.out_b);
    k.rel_pos_emb = b.get_layer(k_matrix, {g.head_dim, P}, f, i, s.rel_pos_emb);
    k.norm_conv_w = b.get_layer(k_f32, {H}, f, i, s.norm_conv_w);
    k.norm_conv_b = b.get_layer(k_f32, {H}, f, i, s.norm_conv_b);
    k.pw1_w = pointwise(H, 2 * I, s.pw1_w);
    k.pw1_b = b.get_layer(k_f32, {2 * I}, f, i, s.pw1_b);
    k.dw_w = b.get_layer(k_conv, {K, 1, I}, f, i, s.dw_w);
    k.bn_w = b.get_layer(k_f32, {I}, f, i, s.bn_w);
    k.bn_b = b.get_layer(k_f32, {I}, f, i, s.bn_b);
    k.bn_mean = b.get_layer(k_f32, {I}, f, i, s.bn_mean);
    k.bn_var = b.get_layer(k_f32, {I}, f, i, s.bn_var);
    k.pw2_w = pointwise(I, H, s.pw2_w);
    k.pw2_b = b.get_layer(k_f32, {H}, f, i, s.pw2_b);
    k.norm_ff2_w = b.get_layer(k_f32, {H}, f, i, s.norm_ff2_w);
    k.norm_ff2_b = b.get_layer(k_f32, {H}, f, i, s.norm_ff2_b);
    k.ff2_up_w = b.get_layer(k_matrix, {H, F}, f, i, s.ff2_up_w);
    k.ff2_up_b = b.get_layer(k_f32, {F}, f, i, s.ff2_up_b);
    k.ff2_down_w = b.get_layer(k_matrix, {F, H}, f, i, s.ff2_down_w);
    k.ff2_down_b = b.get_layer(k_f32, {H}, f, i, s.ff2_down_b);
    k.norm_post_w = b.get_layer(k_f32, {H}, f, i, s.norm_post_w);
    k.norm_post_b = b.get_layer(k_f32, {H}, f, i, s.norm_post_b);
}

// The convolution module on x (the block's residual stream), its residual added: `in_place` into x
// where the module takes that form.
ggml_tensor *conv_residual(ggml_context *ctx, ggml_tensor *x, const EncBlock &k, const EncoderGeometry &g,
                           bool in_place) {
    conformer::BlockView v;
    v.pointwise1_w = k.pw1_w;
    v.pointwise1_b = k.pw1_b;
    v.depthwise_w = k.dw_w;
    v.pointwise2_w = k.pw2_w;
    v.pointwise2_b = k.pw2_b;
    v.bn_scale = k.bn_scale;
    v.bn_shift = k.bn_shift;
    conformer::BlockParams p;
    p.d_model = g.hidden;
    p.conv_kernel = g.conv_kernel;
    p.policy.direct_pw = true;
    // The depthwise convolution read in place: im2col would hold conv_kernel copies of every frame.
    p.policy.direct_dw_module = true;
    // On the CPU gate, depthwise, norm and SiLU without leaving the channels-innermost layout.
    p.policy.fused_dw_module = true;
    p.conv_gate_rows = k_gate_rows;
    v.norm_conv_w = k.norm_conv_w;
    v.norm_conv_b = k.norm_conv_b;
    // The in-place form gets the stream before normalisation, with the norm's weights in the view.
    // When it returns NULL, the code falls through to the form below, which normalises explicitly
    // and adds into a new tensor.
    if (in_place)
        if (ggml_tensor *y = conformer::conv_module_residual_rows(ctx, x, v, p)) return y;
    ggml_tensor *h = ops::layer_norm(ctx, x, k.norm_conv_w, k.norm_conv_b);
    return ggml_add(ctx, x, conformer::conv_module(ctx, h, v, p));
}

// Marking the tensor as an input makes the graph allocator give it memory up front, so it can be
// filled before the graph is computed.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, const char *name) {
    ggml_tensor *t = ggml_new_tensor_3d(ctx, type, n0, n1, n2);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// `count` is the number of blocks already run, so the output of block index 3 is matched by an
// entry of 4.
bool kept(const EncoderGeometry &g, int32_t count) {
    return std::find(g.cat_layers.begin(), g.cat_layers.end(), count) != g.cat_layers.end();
}

} // namespace

int64_t output_width(const EncoderGeometry &g) {
    return int64_t{g.hidden} * (1 + static_cast<int64_t>(g.cat_layers.size()));
}

bool bind_encoder(catalog::Binder &b, const EncoderGeometry &g, const EncoderNames &n, const char *layers_key,
                  EncoderWeights &w) {
    const int64_t H = g.hidden, O = g.output_dim;
    b.bind(w.input_linear_w, n.input_linear_w, k_matrix, {g.input_dim, H});
    b.bind(w.input_linear_b, n.input_linear_b, k_f32, {H});
    b.bind(w.ctc_proj_w, n.ctc_proj_w, k_matrix, {H, O});
    b.bind(w.ctc_proj_b, n.ctc_proj_b, k_f32, {O});
    // The bypass maps the O classes back to H, the reverse of the projection, so self_condition
    // can add its result to the stream.
    b.bind(w.ctc_bypass_w, n.ctc_bypass_w, k_matrix, {O, H});
    b.bind(w.ctc_bypass_b, n.ctc_bypass_b, k_f32, {H});
    if (!b.ok()) return false;
    return bind_encoder_blocks(b, g, n, layers_key, w);
}

bool bind_encoder_blocks(catalog::Binder &b, const EncoderGeometry &g, const EncoderNames &n, const char *layers_key,
                         EncoderWeights &w) {
    // The layer count is checked before it sizes the vector and drives the loop below.
    if (!catalog::layers_fit(b.context(), b.caller(), layers_key, g.n_layers, k_block_tensors)) return false;
    w.blocks.assign(static_cast<size_t>(g.n_layers), EncBlock{});
    // Stops at the first block that fails to bind; the handles of the blocks after it stay NULL.
    for (int i = 0; i < g.n_layers && b.ok(); ++i)
        bind_block(b, g, n, i, w.blocks[static_cast<size_t>(i)]);
    return b.ok();
}

velora_status fold_batch_norms(EncoderWeights &w, const EncoderGeometry &g, ggml_backend_t backend, float eps,
                               const char *caller, ggml_context *&ctx_out, ggml_backend_buffer_t &buffer_out) {
    std::vector<fastconformer::BatchNormSlots> norms;
    // Each slot carries the addresses of the block's own bn_scale and bn_shift, so w.blocks must
    // not be resized until the fold has returned.
    for (EncBlock &k : w.blocks)
        norms.push_back({k.bn_w, k.bn_b, k.bn_mean, k.bn_var, &k.bn_scale, &k.bn_shift});
    return fastconformer::fuse_conformer_bn_core(norms, int64_t{g.hidden} * g.conv_expansion, backend, eps, caller,
                                                 ctx_out, buffer_out);
}

// The blocks' bn_scale and bn_shift handles are not cleared here, so no graph may be built or run
// with them afterwards. A second call does nothing, since both arguments are NULL by then.
void free_folded_norms(ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

std::vector<int32_t> precompute_pos_rows(int32_t C, int32_t M) {
    std::vector<int32_t> rows(C > 0 ? static_cast<size_t>(2 * C - 1) : 0);
    // With C = 200 and M = 512 the 399 entries run from 711 down through 512 at k = 199 to 313.
    // The rows stay inside a table of 2M + 1 as long as C - 1 <= M.
    for (int32_t k = 0; k < static_cast<int32_t>(rows.size()); ++k)
        rows[static_cast<size_t>(k)] = M + std::clamp(C - 1 - k, -C, C);
    return rows;
}

std::vector<float> precompute_last_block_mask(int32_t C, int32_t valid) {
    std::vector<float> m(static_cast<size_t>(C) * static_cast<size_t>(C), 0.0f);
    // Minus infinity becomes a zero weight after the softmax. With C = 4 and valid = 3, column 3
    // is hidden in every row, the padded query row included, so each row keeps three finite
    // entries. A valid of 0 or of C and above leaves the mask all zeros.
    if (valid > 0 && valid < C)
        for (int32_t r = 0; r < C; ++r)
            for (int32_t c = valid; c < C; ++c)
                m[static_cast<size_t>(r) * C + c] = -std::numeric_limits<float>::infinity();
    return m;
}

ggml_tensor *self_condition(ggml_context *ctx, ggml_tensor *x, const EncoderWeights &w, ggml_tensor **logits,
                            ggml_tensor **probs) {
    ggml_tensor *l = ops::linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
    // The softmax runs over the innermost dimension, the classes, separately for each frame.
    ggml_tensor *p = ggml_soft_max(ctx, l);
    if (logits != nullptr) *logits = l;
    if (probs != nullptr) *probs = p;
    return ggml_add(ctx, x, ops::linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
}

bool make_encoder_inputs(ggml_context *ctx, const EncoderGeometry &g, int32_t T, EncoderGraph &eg) {
    const int32_t C = g.context_size;
    if (ctx == nullptr || T < 1 || C < 1) return false;
    // Rounds up to whole blocks: T = 450 with C = 200 gives 3 blocks, last_len 50 and 150 rows of
    // padding. T = 400 gives 2 full blocks, last_len 200 and no zero_pad tensor.
    eg.n_blocks = (T + C - 1) / C;
    eg.last_len = T - C * (eg.n_blocks - 1);
    const int64_t H = g.hidden, padded = int64_t{eg.n_blocks} * C;
    eg.mel_in = input(ctx, GGML_TYPE_F32, g.input_dim, T, 1, "enc.mel_in");
    eg.pos_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1);
    ggml_set_name(eg.pos_rows, "enc.pos_rows");
    ggml_set_input(eg.pos_rows);
    eg.block_mask = input(ctx, GGML_TYPE_F32, C, C, eg.n_blocks, "enc.last_block_mask");
    if (padded > T) eg.zero_pad = input(ctx, GGML_TYPE_F32, H, padded - T, 1, "enc.zero_pad");
    return true;
}

ggml_tensor *encoder_block(ggml_context *ctx, ggml_tensor *x, const EncBlock &k, const EncoderGeometry &g,
                           const EncoderGraph &eg, int32_t T, BlockTaps *taps) {
    // The halves a block of frames at a time, added in place: into a copy of the block's input (a
    // family may keep it), and not while the stream is dumped.
    const int64_t rows = debug::enabled() ? 0 : k_gate_rows;
    // build_encoder_graph may hold x in `parts` for the final concatenation; without the copy, the
    // in-place additions below would overwrite that kept output.
    ggml_tensor *stream = rows > 0 && x->ne[1] > rows ? ggml_dup(ctx, x) : x;
    x = conformer::macaron_ff_residual_rows(ctx, stream, k.norm_ff1_w, k.norm_ff1_b, k.ff1_up_w, k.ff1_up_b,
                                            k.ff1_down_w, k.ff1_down_b, rows);
    // Later steps may add into this same memory when rows > 0, so a tap is sure to keep its
    // stage's values only while dumping is on.
    if (taps != nullptr) taps->post_ff1 = x;
    // Initialised by position: the order has to follow the fields of ShawAttnWeights.
    const ShawAttnWeights aw{k.norm_attn_w, k.norm_attn_b, k.q_w, k.kv_w, k.rel_pos_emb, k.out_w, k.out_b};
    // The residual form writes the stream after the feed-forward half in place: not while it is dumped.
    if (debug::enabled()) {
        // This form returns the attention output alone, so the residual is added here; the other
        // branch returns the stream with it already added. A refusal in either leaves x NULL for
        // the check below.
        ggml_tensor *a = shaw_block_attn(ctx, x, eg.zero_pad, nullptr, eg.block_mask, aw, g.n_heads, g.head_dim,
                                         g.context_size, eg.n_blocks, T, k_norm_eps, eg.pos_rows);
        x = a != nullptr ? ggml_add(ctx, x, a) : nullptr;
    } else {
        x = shaw_block_attn_residual(ctx, x, eg.zero_pad, eg.block_mask, aw, g.n_heads, g.head_dim, g.context_size,
                                     eg.n_blocks, T, k_norm_eps, eg.pos_rows);
    }
    if (x == nullptr) return nullptr;
    if (taps != nullptr) taps->post_attn = x;
    // Added into the stream after the attention in place, as the halves are.
    x = conv_residual(ctx, x, k, g, rows > 0);
    if (taps != nullptr) taps->post_conv = x;
    x = conformer::macaron_ff_residual_rows(ctx, x, k.norm_ff2_w, k.norm_ff2_b, k.ff2_up_w, k.ff2_up_b, k.ff2_down_w,
                                            k.ff2_down_b, rows);
    if (taps != nullptr) taps->post_ff2 = x;
    return ops::layer_norm(ctx, x, k.norm_post_w, k.norm_post_b);
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const EncoderWeights &w, const EncoderGeometry &g, int32_t T,
                                 const char *caller) {
    EncoderGraph eg;
    const int32_t L = g.n_layers;
    // The block count is compared first, since the loop below indexes w.blocks by layer. Every
    // failure returns a default EncoderGraph, whose NULL `graph` is the caller's signal.
    if (static_cast<int32_t>(w.blocks.size()) != L || !make_encoder_inputs(ctx, g, T, eg)) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (T=%d)", caller, T);
        return EncoderGraph{};
    }

    ggml_tensor *x = ops::linear(ctx, eg.mel_in, w.input_linear_w, w.input_linear_b);
    eg.input_linear = debug::mark_tensor_for_dump(ops::named(x, "enc.input_linear.out"));
    std::vector<ggml_tensor *> parts;
    for (int32_t b = 0; b < L; ++b) {
        const EncBlock &k = w.blocks[static_cast<size_t>(b)];
        x = encoder_block(ctx, x, k, g, eg, T);
        if (x == nullptr) return EncoderGraph{};
        // Kept before self-conditioning, so a kept middle block goes into the output without the
        // CTC feedback, while the next block receives the stream with it.
        if (kept(g, b + 1)) parts.push_back(x);
        // For L = 16 the conditioning follows block index 7, the eighth, whereas block_mid below
        // is index 8, the first block to run on the conditioned stream. With L = 1 it is never
        // applied.
        if (b + 1 == L / 2) x = self_condition(ctx, x, w);
        if (b == 0) eg.block_first = debug::mark_tensor_for_dump(ggml_format_name(x, "enc.block.0.out"));
        if (b == L / 2 && b != 0)
            eg.block_mid = debug::mark_tensor_for_dump(ggml_format_name(x, "enc.block.%d.out", b));
        if (b == L - 1 && b != 0 && b != L / 2)
            eg.block_last = debug::mark_tensor_for_dump(ggml_format_name(x, "enc.block.%d.out", b));
    }
    // Short encoders leave some handles unset: with L = 1 both are filled here, with L = 2 index 1
    // is already block_mid and only block_last is. The expansion loop below needs real tensors.
    if (eg.block_mid == nullptr) eg.block_mid = eg.block_first;
    if (eg.block_last == nullptr) eg.block_last = x;
    // The final output goes in last, so `parts` is never empty and the final block takes the
    // highest feature positions. With H = 1024 and one earlier kept block, features 0 to 1023 are
    // the kept ones and 1024 to 2047 the final ones.
    parts.push_back(x);
    ggml_tensor *out = parts.front();
    for (size_t i = 1; i < parts.size(); ++i)
        out = ggml_concat(ctx, out, parts[i], 0);
    eg.out = debug::mark_tensor_for_dump(ops::named(out, "enc.out"));
    // Flagged as an output so that the allocator does not reuse its memory for other nodes.
    ggml_set_output(eg.out);

    eg.graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (eg.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", caller);
        return EncoderGraph{};
    }
    // Nodes already reached through eg.out are not added twice; expanding the others makes sure
    // they are computed as well.
    for (ggml_tensor *t : {eg.out, eg.input_linear, eg.block_first, eg.block_mid, eg.block_last})
        ggml_build_forward_expand(eg.graph, t);
    return eg;
}

// `input` holds the mel rows one after another, input_dim values each, T rows in all, to match
// mel_in.
void upload_encoder_inputs(const EncoderGraph &eg, const EncoderGeometry &g, const std::vector<float> &input) {
    const int32_t C = g.context_size;
    graph_exec::set_input_f32(eg.mel_in, input);
    graph_exec::set_input_i32(eg.pos_rows, precompute_pos_rows(C, g.max_pos_emb));
    std::vector<float> mask(static_cast<size_t>(C) * C * static_cast<size_t>(eg.n_blocks), 0.0f);
    if (eg.last_len > 0 && eg.last_len < C) {
        const std::vector<float> last = precompute_last_block_mask(C, eg.last_len);
        // Only the last block can hold padding, so only the last C x C plane is replaced: with C =
        // 200 and 3 blocks, the final 40000 of 120000 values.
        std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
    }
    graph_exec::set_input_f32(eg.block_mask, mask);
    // The padding has to be written too, as the memory of a graph input is not cleared; the
    // vector's values start at zero.
    if (eg.zero_pad != nullptr)
        graph_exec::set_input_f32(eg.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(eg.zero_pad))));
}

} // namespace granite_conformer
} // namespace velora
