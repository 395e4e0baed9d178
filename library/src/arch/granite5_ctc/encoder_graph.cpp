/*
 * Builds the encoder as a ggml graph and makes the host-side masks it reads. build_encoder_graph
 * first plans the frame rates, then creates the inputs sized by that plan, then chains the blocks,
 * each looking up its attention inputs through block_stage. Several steps have two forms: a
 * memory-saving one that writes in place or in blocks of frames, and a plain one used for dumps,
 * where every tapped tensor must keep its value. Nothing is computed here; the tensors get their
 * data when the graph is run.
 */
#include "arch/granite5_ctc/encoder_graph.h"

#include <algorithm>
#include <cstdio>

#include "common/granite_conformer/conv_blocks.h"
#include "common/nn/conformer.h"
#include "common/nn/gelu.h"
#include "common/nn/glu_op.h"
#include "common/nn/graph_ops.h"
#include "common/nn/shaw_attention.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace granite5_ctc {
namespace {

constexpr size_t k_graph_nodes = 16384;
constexpr float k_norm_eps = 1e-5f;
// Finite on purpose: a block past an item's end has every key column masked, and a softmax over a
// row of nothing but -inf would be NaN.
constexpr float k_masked = -1e30f;
// Frames of one block of the self-conditioning's class scores.
constexpr int64_t k_self_cond_rows = 128;
// Frames of one block of a feed-forward half's hidden.
constexpr int64_t k_ff_rows = 256;

using granite_conformer::EncBlock;

ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, const char *name) {
    ggml_tensor *t = ggml_new_tensor_3d(ctx, type, n0, n1, n2);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Holds a reference to the build's own list, so it must not outlive that EncoderBuild. Adding a
// tensor also renames it.
struct Taps {
    std::vector<std::pair<std::string, ggml_tensor *>> &list;
    // `dump` is false for enc.out, which the caller marks as a graph output itself.
    void add(ggml_tensor *t, const char *name, bool dump = true) {
        ggml_set_name(t, name);
        if (dump) debug::mark_tensor_for_dump(t);
        list.emplace_back(name, t);
    }
    void add_block(ggml_tensor *t, int block, const char *what) {
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.%s", block, what);
        add(t, name);
    }
};

// Frames 2u and 2u + 1 averaged for u < floor(T / 2).
ggml_tensor *pooled_pairs(ggml_context *ctx, ggml_tensor *x) {
    // With T = 7, half is 3: the views take frames 0, 2, 4 and 1, 3, 5, and frame 6 is dropped.
    // Doubling the row stride skips every other frame without copying.
    const int64_t H = x->ne[0], half = x->ne[1] / 2, B = x->ne[2];
    ggml_tensor *even = ggml_view_3d(ctx, x, H, half, B, 2 * x->nb[1], x->nb[2], 0);
    ggml_tensor *odd = ggml_view_3d(ctx, x, H, half, B, 2 * x->nb[1], x->nb[2], x->nb[1]);
    return ggml_scale(ctx, ggml_add(ctx, ggml_cont(ctx, even), ggml_cont(ctx, odd)), 0.5f);
}

// The convolution module with its residual; stride 2 halves the frame rate.
ggml_tensor *conv_residual(ggml_context *ctx, ggml_tensor *x, const EncBlock &k, const Granite5CtcHParams &hp,
                           const AttnStage &stage, int stride) {
    // The residual is written in place: not while the stream is dumped.
    if (stage.frame_mask == nullptr && !debug::enabled() && x->ne[2] == 1) {
        // The residual must already be at the output rate, so stride 2 pools it first. When the
        // helper returns NULL, the general path below builds the module instead.
        ggml_tensor *residual = stride == 1 ? x : pooled_pairs(ctx, x);
        ggml_tensor *y =
            granite_conformer::conv_module_channel_blocks(ctx, x, residual, k, hp.conv_kernel_size, stride);
        if (y != nullptr) return y;
    }
    const int64_t I = int64_t{hp.hidden} * hp.conv_expansion, K = hp.conv_kernel_size, B = x->ne[2];
    ggml_tensor *h = ops::layer_norm(ctx, x, k.norm_conv_w, k.norm_conv_b);
    h = ops::linear(ctx, h, k.pw1_w, k.pw1_b); // [2I, T, B]
    const int64_t T = h->ne[1];
    // Without a frame mask the gate and the transpose are one pass that holds no half-width copies.
    ggml_tensor *gated = stage.frame_mask == nullptr ? ops::glu_transposed(ctx, h, ops::on_host(k.pw1_w)) : nullptr;
    if (gated != nullptr) {
        h = gated; // [T, I, B]
    } else {
        ggml_tensor *a = ggml_view_3d(ctx, h, I, h->ne[1], B, h->nb[1], h->nb[2], 0);
        ggml_tensor *g = ggml_view_3d(ctx, h, I, h->ne[1], B, h->nb[1], h->nb[2], static_cast<size_t>(I) * h->nb[0]);
        h = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
        // Padded frames are zeroed before the depthwise convolution, whose kernel would otherwise
        // carry them into the valid frames near an item's end.
        if (stage.frame_mask != nullptr) h = ggml_mul(ctx, h, stage.frame_mask);
        h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3)); // [T, I, B]
    }
    ggml_tensor *kernel = ggml_reshape_4d(ctx, k.dw_w, K, 1, 1, I);
    // Padding by (K - 1) / 2 on both sides keeps T at stride 1 for an odd K: T = 10 and K = 15
    // give 10 + 14 - 15 + 1 = 10 frames.
    h = ops::conv_2d_dw_direct_f32(ctx, kernel, ggml_reshape_4d(ctx, h, T, 1, I, B), stride, 1,
                                   static_cast<int>((K - 1) / 2), 0, 1, 1);
    h = ggml_reshape_3d(ctx, h, h->ne[0], I, B);
    h = ggml_silu(ctx, ops::fused_batch_norm(ctx, h, k.bn_scale, k.bn_shift));
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3)); // [I, T', B]
    h = ops::linear(ctx, h, k.pw2_w, k.pw2_b);
    if (stride == 1) return ggml_add(ctx, x, h);
    ggml_tensor *r = pooled_pairs(ctx, x);
    // For an odd T the strided convolution gives one frame more than the pooling: T = 7 and K = 15
    // give (7 + 14 - 15) / 2 + 1 = 4 against 3. The extra last frame is cut so that the shapes
    // match in the addition.
    if (h->ne[1] != r->ne[1]) h = ggml_cont(ctx, ggml_view_3d(ctx, h, h->ne[0], r->ne[1], B, h->nb[1], h->nb[2], 0));
    return ggml_add(ctx, r, h);
}

// x + ctc_bypass(softmax(ctc_proj(x))) for one utterance x [H, T, 1], k_self_cond_rows frames at a
// time added into x in place: one block's class scores, not the clip's, sit in the compute buffer.
ggml_tensor *self_condition_in_rows(ggml_context *ctx, ggml_tensor *x, const Granite5CtcWeights &w) {
    // Blocks do not overlap, so each one reads rows of x that no earlier block has changed. Every
    // addition takes the previous result as its operand, which links them all into the graph;
    // returning x instead of y would lose them.
    const int64_t T = x->ne[1];
    ggml_tensor *y = x;
    for (int64_t r0 = 0; r0 < T; r0 += k_self_cond_rows) {
        // The last block may be shorter: T = 300 gives 128, 128 and 44 frames.
        const int64_t n = std::min(k_self_cond_rows, T - r0);
        ggml_tensor *rows = ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(r0) * x->nb[1]);
        ggml_tensor *p = ggml_soft_max(ctx, ops::linear(ctx, rows, w.enc.ctc_proj_w, w.enc.ctc_proj_b));
        ggml_tensor *inject = ops::linear(ctx, p, w.enc.ctc_bypass_w, w.enc.ctc_bypass_b);
        y = ggml_acc_inplace(ctx, y, inject, y->nb[1], y->nb[2], y->nb[3], static_cast<size_t>(r0) * y->nb[1]);
    }
    return y;
}

// Plans one stage per distinct frame rate; false (logged) when a subsampling block has under two frames.
bool plan_stages(const Granite5CtcHParams &hp, int32_t T_enc, const std::vector<int32_t> &lengths, EncoderBuild &b) {
    // `t` is the padded frame count and `len` the valid count of each item; both are halved,
    // rounding down, at every subsampling block.
    int32_t t = T_enc;
    std::vector<int32_t> len = lengths.empty() ? std::vector<int32_t>{T_enc} : lengths;
    for (int32_t l = 0; l < hp.n_layers; ++l) {
        // Blocks at the same rate share one stage, and so one set of masks.
        auto it = std::find_if(b.stages.begin(), b.stages.end(), [&](const AttnStage &s) { return s.T_s == t; });
        if (it == b.stages.end()) {
            AttnStage s;
            s.T_s = t;
            // Rounds up so that a partly filled last block counts: 250 frames with a context of
            // 200 need 2 blocks.
            s.n_blocks = (t + hp.context_size - 1) / hp.context_size;
            b.stages.push_back(s);
            it = b.stages.end() - 1;
        }
        // Recorded before the halving: a subsampling block still attends at the old rate, since
        // its own convolution does the reduction after the attention.
        b.block_stage.push_back(static_cast<int32_t>(it - b.stages.begin()));
        if (!subsamples_at(hp, l)) continue;
        for (int32_t &v : len)
            v /= 2;
        // Halving a single frame would leave none. Only the padded count is tested, so a short
        // item in a longer batch can reach length 0.
        if (t < 2) {
            log_msg(VELORA_LOG_ERROR,
                    "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block "
                    "%d (T_enc=%d)",
                    l, T_enc);
            return false;
        }
        t /= 2;
    }
    b.T_out = t;
    b.out_lengths = len;
    return true;
}

// Needs the stages from plan_stages, as every size below comes from them. The tensors are only
// declared here; upload_inputs fills them.
void make_inputs(ggml_context *ctx, const Granite5CtcHParams &hp, int32_t T_enc, bool full, EncoderBuild &b) {
    const int32_t C = hp.context_size;
    b.input = new_input(ctx, GGML_TYPE_F32, hp.input_dim, T_enc, b.B, "mel.in");
    // Two frames of one block lie between -(C - 1) and C - 1 apart, which makes 2C - 1 distinct
    // offsets.
    b.pos_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1);
    ggml_set_name(b.pos_rows, "enc.pos_rows");
    ggml_set_input(b.pos_rows);
    char name[64];
    for (size_t i = 0; i < b.stages.size(); ++i) {
        AttnStage &s = b.stages[i];
        std::snprintf(name, sizeof name, "enc.pad_mask.%zu", i);
        s.pad_mask = new_input(ctx, GGML_TYPE_F32, C, C, int64_t{s.n_blocks} * b.B, name);
        // Frames missing from the last block: 2 blocks of 200 for 250 frames leave 150. At an
        // exact multiple the tensor is not created and zero_pad stays NULL.
        const int64_t pad = int64_t{s.n_blocks} * C - s.T_s;
        std::snprintf(name, sizeof name, "enc.zero_pad.%zu", i);
        if (pad > 0) s.zero_pad = new_input(ctx, GGML_TYPE_F32, hp.hidden, pad, 1, name);
        std::snprintf(name, sizeof name, "enc.frame_mask.%zu", i);
        // `full` means no item is shorter than the batch, so the mask would be all ones; leaving
        // it NULL also opens the cheaper paths in conv_residual.
        if (!full) s.frame_mask = new_input(ctx, GGML_TYPE_F32, 1, s.T_s, b.B, name);
    }
}

// One block; NULL when its attention could not be built.
ggml_tensor *encoder_block(ggml_context *ctx, ggml_tensor *x, const EncBlock &k, const Granite5CtcHParams &hp,
                           const EncoderBuild &b, int32_t l, Taps &taps, bool tap_parts) {
    const AttnStage &S = b.stages[static_cast<size_t>(b.block_stage[static_cast<size_t>(l)])];
    // The halves a block of frames at a time, added in place: into a copy of the block's input, and
    // not while the stream is dumped.
    const int64_t rows = debug::enabled() ? 0 : k_ff_rows;
    // The copy is made only for one utterance of more than 256 frames; shorter clips and batches
    // pass x itself.
    ggml_tensor *stream = rows > 0 && x->ne[1] > rows && x->ne[2] == 1 ? ggml_dup(ctx, x) : x;
    x = conformer::macaron_ff_residual_rows(ctx, stream, k.norm_ff1_w, k.norm_ff1_b, k.ff1_up_w, k.ff1_up_b,
                                            k.ff1_down_w, k.ff1_down_b, rows);
    if (tap_parts) taps.add_block(x, l, "post_ff1");
    const granite_conformer::ShawAttnWeights aw{k.norm_attn_w, k.norm_attn_b, k.q_w,  k.kv_w,
                                                k.rel_pos_emb, k.out_w,       k.out_b};
    // The residual form writes the stream after the feed-forward half in place: not while it is dumped.
    if (debug::enabled()) {
        // This form returns the attention output alone, and the separate addition leaves the
        // tapped post_ff1 tensor unchanged.
        ggml_tensor *a =
            granite_conformer::shaw_block_attn(ctx, x, S.zero_pad, nullptr, S.pad_mask, aw, hp.n_heads, hp.head_dim,
                                               hp.context_size, S.n_blocks, S.T_s, k_norm_eps, b.pos_rows);
        x = a != nullptr ? ggml_add(ctx, x, a) : nullptr;
    } else {
        x = granite_conformer::shaw_block_attn_residual(ctx, x, S.zero_pad, S.pad_mask, aw, hp.n_heads, hp.head_dim,
                                                        hp.context_size, S.n_blocks, S.T_s, k_norm_eps, b.pos_rows);
    }
    // Must come before the tap, which would set a name on a null tensor.
    if (x == nullptr) return nullptr;
    if (tap_parts) taps.add_block(x, l, "post_attn");
    // With stride 2 the frame count halves here, so the second feed-forward half and the closing
    // norm already run at the new rate.
    x = conv_residual(ctx, x, k, hp, S, subsamples_at(hp, l) ? 2 : 1);
    if (tap_parts) taps.add_block(x, l, "post_conv");
    x = conformer::macaron_ff_residual_rows(ctx, x, k.norm_ff2_w, k.norm_ff2_b, k.ff2_up_w, k.ff2_up_b, k.ff2_down_w,
                                            k.ff2_down_b, rows);
    if (tap_parts) taps.add_block(x, l, "post_ff2");
    x = ops::layer_norm(ctx, x, k.norm_post_w, k.norm_post_b);
    // Tapped for every block, whatever tap_parts says.
    taps.add_block(x, l, "out");
    return x;
}

} // namespace

// With C = 4, T_s = 6 and a length of 5 there are two blocks: the first has f = 4 and stays zero,
// the second has f = 1, so columns 1 to 3 are masked in all four of its rows.
std::vector<float> precompute_pad_mask(int32_t C, int32_t T_s, const std::vector<int32_t> &lengths) {
    if (C < 1 || T_s < 1) return {};
    const int32_t n_blocks = (T_s + C - 1) / C;
    const size_t items = std::max<size_t>(1, lengths.size()), cc = static_cast<size_t>(C) * C;
    std::vector<float> m(items * static_cast<size_t>(n_blocks) * cc, 0.0f);
    for (size_t i = 0; i < items; ++i) {
        const int32_t L = lengths.empty() ? T_s : std::min(T_s, lengths[i]);
        for (int32_t j = 0; j < n_blocks; ++j) {
            // Valid frames inside block j. The clamp gives C for a block wholly before the item's
            // end and 0 for one wholly after it.
            const int32_t f = std::clamp(L - j * C, 0, C);
            // All blocks of one item come before those of the next, the order of the mask tensor's
            // last dimension.
            float *block = m.data() + (i * static_cast<size_t>(n_blocks) + static_cast<size_t>(j)) * cc;
            for (int32_t q = 0; q < C && f < C; ++q)
                std::fill(block + static_cast<size_t>(q) * C + f, block + static_cast<size_t>(q + 1) * C, k_masked);
        }
    }
    return m;
}

std::vector<float> precompute_frame_mask(int32_t T_s, const std::vector<int32_t> &lengths) {
    if (T_s < 1) return {};
    const size_t items = std::max<size_t>(1, lengths.size());
    std::vector<float> m(items * static_cast<size_t>(T_s), 0.0f);
    for (size_t i = 0; i < items; ++i) {
        // The clamp keeps the fill inside this item's own T_s values, whatever length is passed.
        const int32_t L = lengths.empty() ? T_s : std::clamp(lengths[i], 0, T_s);
        std::fill(m.begin() + static_cast<std::ptrdiff_t>(i * T_s),
                  m.begin() + static_cast<std::ptrdiff_t>(i * T_s + L), 1.0f);
    }
    return m;
}

EncoderBuild build_encoder_graph(ggml_context *ctx, const Granite5CtcWeights &w, const Granite5CtcHParams &hp,
                                 int32_t T_enc, const std::vector<int32_t> &lengths) {
    EncoderBuild b;
    // The block count must equal n_layers, because the loop below indexes the blocks by layer
    // number.
    if (ctx == nullptr || T_enc < 1 || static_cast<int32_t>(w.enc.blocks.size()) != hp.n_layers) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc encoder: invalid arg (T_enc=%d)", T_enc);
        return b;
    }
    b.B = std::max<int32_t>(1, static_cast<int32_t>(lengths.size()));
    // True for an empty list as well, so a single utterance gets no frame mask.
    const bool full = std::all_of(lengths.begin(), lengths.end(), [&](int32_t v) { return v == T_enc; });
    // The partly filled plan is thrown away; callers recognise the refusal by the null graph.
    if (!plan_stages(hp, T_enc, lengths, b)) return EncoderBuild{};
    make_inputs(ctx, hp, T_enc, full, b);
    Taps taps{b.taps};
    taps.add(b.input, "mel.in");

    ggml_tensor *x = ops::linear(ctx, b.input, w.enc.input_linear_w, w.enc.input_linear_b);
    // Zero padding does not stay zero through the projection, which adds its bias to every frame,
    // so the padded frames are cleared again.
    if (!b.stages.empty() && b.stages[0].frame_mask != nullptr) x = ggml_mul(ctx, x, b.stages[0].frame_mask);
    taps.add(x, "enc.input_linear.out");
    // Blocks up to one past the last subsampling block show their parts (block 0 alone without any).
    const int32_t parts_until = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    for (int32_t l = 0; l < hp.n_layers; ++l) {
        x = encoder_block(ctx, x, w.enc.blocks[static_cast<size_t>(l)], hp, b, l, taps, l <= parts_until);
        if (x == nullptr) return EncoderBuild{};
        // self_cond_layer counts from 1: a value of 4 acts after the block with index 3, and 0
        // matches no block.
        if (l + 1 != hp.self_cond_layer) continue;
        // Rows a block at a time when there is more than one block of them and nothing is dumped.
        if (!debug::enabled() && x->ne[2] == 1 && x->ne[1] > k_self_cond_rows) {
            x = self_condition_in_rows(ctx, x, w);
            continue;
        }
        // Uses the same projection weights as the final logits, here on the intermediate stream.
        ggml_tensor *mid = ops::linear(ctx, x, w.enc.ctc_proj_w, w.enc.ctc_proj_b);
        taps.add(mid, "enc.ctc.mid_logits");
        ggml_tensor *inject = ops::linear(ctx, ggml_soft_max(ctx, mid), w.enc.ctc_bypass_w, w.enc.ctc_bypass_b);
        taps.add(inject, "enc.ctc.mid_injection");
        x = ggml_add(ctx, x, inject);
    }
    b.enc_out = x;
    taps.add(x, "enc.out", false);
    // Marking a tensor as output stops the allocator from reusing its memory for later nodes, so
    // it can still be read after the computation.
    ggml_set_output(b.enc_out);
    b.logits = ops::linear(ctx, x, w.enc.ctc_proj_w, w.enc.ctc_proj_b);
    taps.add(b.logits, "enc.ctc_logits");
    ggml_set_output(b.logits);

    b.graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (b.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(b.graph, b.logits);
    ggml_build_forward_expand(b.graph, b.enc_out);
    return b;
}

} // namespace granite5_ctc
} // namespace velora
