// The whisper encoder: two convolutions over the log-mel, positional table, pre-norm transformer
// blocks and a final norm.
#include <cstddef>
#include <cstdio>

#include "arch/whisper/graph_parts.h"
#include "arch/whisper/graphs.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

constexpr size_t k_encoder_graph_nodes = 8192;

// (C_in, T) -> GELU(conv(x) + b) as (D, T_out).
ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias, int stride,
                       const char *name) {
    // A null result means this route does not apply to the kernel, and the general convolution
    // below takes over. Both routes end in a (D, T_out) tensor with the same name, so the callers
    // and the tensor dumps need not know which one ran.
    if (ggml_tensor *y = ops::conv_1d_rows_sgemm(ctx, kernel, x, stride, 1, ops::on_host(kernel))) {
        // (D, T_out) directly: no transposes.
        y = ops::gelu_erf(ctx, ggml_add(ctx, y, bias), true);
        ggml_set_name(y, name);
        return y;
    }
    ggml_tensor *t = ggml_cont(ctx, ggml_transpose(ctx, x)); // time innermost
    ggml_format_name(t, "%s.in", name);
    ggml_tensor *y = ops::conv_1d_f32(ctx, kernel, t, stride, 1, 1); // (T_out, D, 1)
    // Drops the trailing dimension of 1 so that the bias add and the transpose work on a plain
    // matrix.
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    ggml_format_name(y, "%s.conv", name);
    // Time is innermost here, so the bias becomes (1, D) and its single column repeats over the
    // T_out steps. Adding it as a plain vector of D values would line it up with time instead of
    // channels.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])); // the bias broadcast over time
    y = ops::gelu_erf(ctx, y, ops::on_host(kernel));
    ggml_format_name(y, "%s.act", name);
    // Restores channels as the innermost dimension, as the next convolution and the transformer
    // blocks expect. The ggml_cont makes the transposed view contiguous.
    y = ggml_cont(ctx, ggml_transpose(ctx, y));
    ggml_set_name(y, name);
    return y;
}

bool encoder_bound(const WhisperWeights &w, const WhisperHParams &hp) {
    // Equal block counts keep the layer loop inside enc_blocks, and a positive head count is
    // needed to split D into heads.
    return w.conv0_w != nullptr && w.conv1_w != nullptr && w.enc_pos_emb != nullptr && w.enc_final_norm_w != nullptr &&
           hp.encoder.n_layers >= 0 && w.enc_blocks.size() == static_cast<size_t>(hp.encoder.n_layers) &&
           hp.encoder.n_heads > 0;
}

} // namespace

WhisperEncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                        int n_mel_frames, bool flash) {
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(VELORA_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(VELORA_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    // The second convolution has stride 2, so two mel frames give one encoder position: 3000
    // frames become 1500. The result is checked against the positional table's limit before any
    // tensor is created.
    const int T = n_mel_frames / 2;
    if (T > hp.encoder.max_source_positions) {
        log_msg(VELORA_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.encoder.max_source_positions);
        return g;
    }
    if (!encoder_bound(w, hp)) {
        log_msg(VELORA_LOG_ERROR, "whisper encoder: weights are not bound");
        return g;
    }
    const int64_t D = hp.encoder.d_model, M = hp.encoder.num_mel_bins;
    const int H = hp.encoder.n_heads;

    ggml_tensor *mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n_mel_frames);
    ggml_set_name(mel, "enc.mel.in");
    ggml_set_input(mel);
    debug::mark_tensor_for_dump(mel);
    g.mel_in = mel;

    // Stride 1 keeps the frame count here, and the stride-2 call after it halves the count to T,
    // which must match the positional rows added below.
    ggml_tensor *x = conv_gelu(ctx, mel, w.conv0_w, w.conv0_b, 1, "enc.conv1.out");
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2, "enc.conv2.out");

    // The first T_enc rows (all of them at the limit); a view, so the weight keeps its own name.
    ggml_tensor *pos = ggml_view_2d(ctx, w.enc_pos_emb, D, T, w.enc_pos_emb->nb[1], 0);
    ggml_set_name(pos, "enc.pos_emb");
    x = ggml_add(ctx, x, pos);
    ggml_set_name(x, "enc.embed.out");

    char prefix[64];
    for (int i = 0; i < hp.encoder.n_layers; ++i) {
        const WhisperEncBlock &b = w.enc_blocks[static_cast<size_t>(i)];
        std::snprintf(prefix, sizeof prefix, "enc.%d.attn", i);
        ggml_tensor *h = ops::layer_norm(ctx, x, b.attn_norm_w, b.attn_norm_b);
        ggml_format_name(h, "enc.%d.attn_norm", i);
        ggml_tensor *q = detail::linear(ctx, h, b.attn_q_w, b.attn_q_b);
        ggml_tensor *k = detail::linear(ctx, h, b.attn_k_w, nullptr);
        ggml_tensor *v = detail::linear(ctx, h, b.attn_v_w, b.attn_v_b);
        ggml_format_name(q, "enc.%d.q", i);
        ggml_format_name(k, "enc.%d.k", i);
        ggml_format_name(v, "enc.%d.v", i);
        // The null mask lets every position attend to every other, since the encoder sees the
        // whole window at once.
        ggml_tensor *a =
            detail::attend(ctx, detail::split_heads(ctx, q, H), detail::split_heads(ctx, k, H),
                           detail::split_heads(ctx, v, H), nullptr, flash, ops::on_host(b.attn_q_w), true, prefix);
        a = detail::linear(ctx, a, b.attn_out_w, b.attn_out_b);
        ggml_format_name(a, "enc.%d.attn_proj", i);
        x = ggml_add(ctx, x, a);
        ggml_format_name(x, "enc.%d.attn_res", i);
        std::snprintf(prefix, sizeof prefix, "enc.%d.ffn", i);
        x = detail::ffn_residual_window(ctx, x, b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, prefix);
        ggml_format_name(x, "enc.block.%d.out", i);
        // Marked while the graph is being built, before allocation, so that the dump taken after
        // the compute can still find the block's values.
        debug::mark_tensor_for_dump(x);
        g.block_outputs.push_back(x);
    }

    x = ops::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b);
    ggml_set_name(x, "enc.final");
    // The output flag keeps the allocator from reusing this tensor's memory for other nodes, so it
    // can still be read after the run.
    ggml_set_output(x);
    debug::mark_tensor_for_dump(x);

    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_encoder_graph_nodes);
    if (gf == nullptr) {
        log_msg(VELORA_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        // Returns an empty record because g already holds the mel input and block outputs by this
        // point, and the caller tests graph and output for null.
        return WhisperEncoderGraph{};
    }
    ggml_build_forward_expand(gf, x);
    g.output = x;
    g.graph = gf;
    return g;
}

} // namespace whisper
} // namespace velora
