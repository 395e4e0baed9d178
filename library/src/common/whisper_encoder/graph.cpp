// The whisper-style encoder: two convolutions over the log-mel, positional table, pre-norm
// transformer blocks and a final norm.
#include <cstddef>
#include <cstdio>

#include "common/nn/attention.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"
#include "common/whisper_encoder/graph.h"
#include "common/whisper_encoder/parts.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace whisper_encoder {
namespace {

// Node capacity handed to the new graph. Each block adds its own set of operations, so a deeper
// encoder uses more of it.
constexpr size_t k_encoder_graph_nodes = 8192;

// (C_in, T) -> GELU(conv(x) + b) as (D, T_out).
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int stride,
                       const char *name) {
    // A null result means the row kernel did not take this convolution, and the generic path below
    // builds it instead.
    if (ggml_tensor *y = ops::conv_1d_rows_sgemm(ctx, kernel, x, stride, 1, ops::on_host(kernel))) {
        // (D, T_out) directly: no transposes.
        y = ops::gelu_erf(ctx, ggml_add(ctx, y, bias), true);
        ggml_set_name(y, name);
        return y;
    }
    // ggml's convolution slides along the innermost dimension, so (C_in, T) becomes (T, C_in);
    // ggml_cont turns the transposed view into contiguous data.
    ggml_tensor *t = ggml_cont(ctx, ggml_transpose(ctx, x)); // time innermost
    ggml_format_name(t, "%s.in", name);
    ggml_tensor *y = ops::conv_1d_f32(ctx, kernel, t, stride, 1, 1); // (T_out, D, 1)
    // Drops the trailing dimension of size 1, leaving (T_out, D) for the bias and the transpose
    // back.
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    ggml_format_name(y, "%s.conv", name);
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])); // the bias broadcast over time
    y = ops::gelu_erf(ctx, y, ops::on_host(kernel));
    ggml_format_name(y, "%s.act", name);
    // Back to (D, T_out), the layout the row kernel path returns, so callers need not know which
    // path ran.
    y = ggml_cont(ctx, ggml_transpose(ctx, y));
    ggml_set_name(y, name);
    return y;
}

// (mels, frames, windows) -> GELU(conv(x) + b) twice, as (D, T_enc, windows): ggml's batched
// convolution, every window padded on its own.
ggml_tensor *stem_windows(ggml_context *ctx, ggml_tensor *mel, const EncoderWeights &w) {
    ggml_tensor *x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)); // time innermost
    ggml_set_name(x, "enc.conv1.in");
    // The array order is the run order. With kernels 3 wide and a padding of 1, stride 1 keeps the
    // frame count and stride 2 halves it: 3000 frames stay 3000 and then become 1500.
    const struct {
        ggml_tensor *kernel, *bias;
        int stride;
        const char *name;
    } convs[] = {{w.conv0_w, w.conv0_b, 1, "enc.conv1.out"}, {w.conv1_w, w.conv1_b, 2, "enc.conv2.out"}};
    for (const auto &c : convs) {
        x = ops::conv_1d_f32(ctx, c.kernel, x, c.stride, 1, 1); // (T_out, D, windows)
        if (c.bias != nullptr) x = ggml_add(ctx, x, ggml_reshape_2d(ctx, c.bias, 1, c.bias->ne[0]));
        x = ops::gelu_erf(ctx, x, ops::on_host(c.kernel));
        ggml_set_name(x, c.name);
    }
    // States innermost again, so that the (D, T_enc) position rows can broadcast over the windows.
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// (D, T x windows) as (head_dim, T, heads, windows): a permuted view.
ggml_tensor *split_heads_windows(ggml_context *ctx, ggml_tensor *x, int n_heads, int64_t n_windows) {
    // T is recovered from the joined length. With D = 1280, 20 heads, 2 windows and 3000 columns,
    // t is 1500; the reshape gives (64, 20, 1500, 2) and the permute (64, 1500, 20, 2).
    const int64_t d = x->ne[0], t = x->ne[1] / n_windows;
    return ggml_permute(ctx, ggml_reshape_4d(ctx, x, d / n_heads, n_heads, t, n_windows), 0, 2, 1, 3);
}

// Self-attention within each window of (D, T x windows) projections; (D, T x windows) out.
ggml_tensor *attend_windows(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int n_heads,
                            int64_t n_windows, bool flash, bool host, const char *prefix) {
    // The windows sit in the fourth dimension, which matrix products treat as a batch, so a frame
    // is scored only against frames of its own window and no mask is needed.
    ggml_tensor *qh = split_heads_windows(ctx, q, n_heads, n_windows);
    ops::AttentionParams p = ops::attention_params(qh->ne[0], nullptr, flash, host, prefix);
    p.contiguous_kv = true;
    ggml_tensor *a = ops::attention(ctx, qh, split_heads_windows(ctx, k, n_heads, n_windows),
                                    split_heads_windows(ctx, v, n_heads, n_windows), p);
    return ggml_reshape_2d(ctx, a, q->ne[0], q->ne[1]);
}

// Checks one weight of each stage and the numbers the builder relies on: the block vector must
// match n_layers because the loop indexes it, and n_heads divides D. The sign of n_layers is
// tested before the cast, since -1 as size_t would be a huge count.
bool encoder_bound(const EncoderWeights &w, const EncoderHParams &hp) {
    return w.conv0_w != nullptr && w.conv1_w != nullptr && w.enc_pos_emb != nullptr && w.enc_final_norm_w != nullptr &&
           hp.n_layers >= 0 && w.enc_blocks.size() == static_cast<size_t>(hp.n_layers) && hp.n_heads > 0;
}

} // namespace

// All argument checks come before the first tensor is created, so those refusals add nothing to
// ctx. The nodes are then chained from mel to final norm, and the graph is expanded from the last
// one.
EncoderGraph build_encoder(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, int n_mel_frames,
                           bool flash, const EncoderGraphOptions &opts) {
    EncoderGraph g;
    const char *name = opts.log_name;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (ctx=%p, n_mel_frames=%d)", name, static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (opts.n_windows < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid window count %d", name, opts.n_windows);
        return g;
    }
    // With 3001 frames the stride-2 convolution would give 1501 columns while the division below
    // gives 1500, and the position rows would no longer match.
    if (n_mel_frames % 2 != 0) {
        log_msg(VELORA_LOG_ERROR, "%s: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                name, n_mel_frames);
        return g;
    }
    const int T = n_mel_frames / 2;
    // The position view below takes T rows, so a larger T would reach past the end of the table.
    // With 1500 rows, 3000 frames pass and 3002 are refused.
    if (T > hp.max_source_positions) {
        log_msg(VELORA_LOG_ERROR, "%s: T_enc=%d exceeds max_source_positions=%d", name, T, hp.max_source_positions);
        return g;
    }
    // With a table of 1500 rows, 2000 frames (T = 1000) pass as a prefix but are refused here.
    if (opts.positions == PositionRule::table_full && T != hp.max_source_positions) {
        log_msg(VELORA_LOG_ERROR, "%s: T_enc=%d must fill max_source_positions=%d", name, T, hp.max_source_positions);
        return g;
    }
    if (!encoder_bound(w, hp)) {
        log_msg(VELORA_LOG_ERROR, "%s: weights are not bound", name);
        return g;
    }
    const int64_t D = hp.d_model, M = hp.num_mel_bins;
    const int H = hp.n_heads;
    const int64_t W = opts.n_windows;

    ggml_tensor *mel = W == 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n_mel_frames)
                              : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, M, n_mel_frames, W);
    ggml_set_name(mel, "enc.mel.in");
    // Marked as an input so that the allocator gives it memory the caller can fill before
    // computing.
    ggml_set_input(mel);
    debug::mark_tensor_for_dump(mel);
    g.mel_in = mel;

    ggml_tensor *x = nullptr;
    if (W == 1) {
        x = conv_gelu(ctx, mel, w.conv0_w, w.conv0_b, 1, "enc.conv1.out");
        x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2, "enc.conv2.out");
    } else {
        x = stem_windows(ctx, mel, w);
    }

    // The first T_enc rows (all of them at the limit); a view, so the weight keeps its own name.
    ggml_tensor *pos = ggml_view_2d(ctx, w.enc_pos_emb, D, T, w.enc_pos_emb->nb[1], 0);
    ggml_set_name(pos, "enc.pos_emb");
    x = ggml_add(ctx, x, pos); // broadcast over the windows
    // Joins the windows along time: frame t of window w lands in column w * T + t, so with T =
    // 1500 the second window starts at column 1500. The block code then handles (D, columns) for
    // either window count.
    if (W > 1) x = ggml_reshape_2d(ctx, x, D, T * W);
    ggml_set_name(x, "enc.embed.out");

    char prefix[64];
    for (int i = 0; i < hp.n_layers; ++i) {
        const EncoderBlock &b = w.enc_blocks[static_cast<size_t>(i)];
        std::snprintf(prefix, sizeof prefix, "enc.%d.attn", i);
        // The normed copy goes to h while x stays as it was, because x is the residual the
        // attention output is added to.
        ggml_tensor *h = ops::layer_norm(ctx, x, b.attn_norm_w, b.attn_norm_b);
        ggml_format_name(h, "enc.%d.attn_norm", i);
        ggml_tensor *q = parts::linear(ctx, h, b.attn_q_w, b.attn_q_b);
        ggml_tensor *k = parts::linear(ctx, h, b.attn_k_w, nullptr);
        ggml_tensor *v = parts::linear(ctx, h, b.attn_v_w, b.attn_v_b);
        ggml_format_name(q, "enc.%d.q", i);
        ggml_format_name(k, "enc.%d.k", i);
        ggml_format_name(v, "enc.%d.v", i);
        ggml_tensor *a = W == 1 ? parts::attend(ctx, parts::split_heads(ctx, q, H), parts::split_heads(ctx, k, H),
                                                parts::split_heads(ctx, v, H), nullptr, flash, ops::on_host(b.attn_q_w),
                                                true, prefix)
                                : attend_windows(ctx, q, k, v, H, W, flash, ops::on_host(b.attn_q_w), prefix);
        a = parts::linear(ctx, a, b.attn_out_w, b.attn_out_b);
        ggml_format_name(a, "enc.%d.attn_proj", i);
        x = ggml_add(ctx, x, a);
        ggml_format_name(x, "enc.%d.attn_res", i);
        std::snprintf(prefix, sizeof prefix, "enc.%d.ffn", i);
        // x goes in unnormalised together with the norm's own tensors, and the result replaces it
        // as the block's output.
        x = parts::ffn_residual_window(ctx, x, b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, prefix);
        ggml_format_name(x, "enc.block.%d.out", i);
        debug::mark_tensor_for_dump(x);
        // Recorded for the caller, but marked as outputs only while dumping is on. Otherwise the
        // allocator may reuse their memory during compute, so reading them needs ggml_set_output
        // before allocation.
        g.block_outputs.push_back(x);
    }

    x = ops::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b);
    ggml_set_name(x, "enc.final");
    // Keeps the allocator from reusing this tensor's memory, so the caller can read it after
    // compute.
    ggml_set_output(x);
    debug::mark_tensor_for_dump(x);

    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_encoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", name);
        // A fresh record, since g already holds the mel input and the block outputs.
        return EncoderGraph{};
    }
    // Walks back from x through its sources, so whatever the output depends on joins the graph in
    // a computable order.
    ggml_build_forward_expand(gf, x);
    g.output = x;
    g.graph = gf;
    return g;
}

} // namespace whisper_encoder
} // namespace velora
