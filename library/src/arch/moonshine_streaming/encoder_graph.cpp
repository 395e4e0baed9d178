// The moonshine_streaming encoder over raw audio: per-frame normalisation, asinh compression, a
// frame projection, two causal stride-2 convolutions, then pre-norm blocks whose attention stays
// inside each layer's sliding window.
#include <cmath>
#include <cstdio>
#include <limits>

#include "arch/moonshine_streaming/graphs.h"
#include "common/moonshine_decoder/layers.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace moonshine_streaming {
namespace {

using namespace moonshine_decoder::layers;

// Builds the graph from raw samples to normalised encoder frames, without computing it.
// build_encoder_graph checks its arguments, runs the samples through embedder, sends the frames
// through one encoder_block per layer and closes with the final norm. The window masks are graph
// inputs that the caller fills after allocation, using first_layer_of_window and
// build_sliding_window_mask, so both sides must agree on which layers share one. A failure is
// logged and shows as a missing graph in the returned build.
constexpr size_t k_encoder_graph_nodes = 8192;
constexpr int k_conv_left_pad = 4; // kernel 5, causal

// (C, L) -> (L, C), contiguous.
ggml_tensor *transposed(ggml_context *ctx, ggml_tensor *x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// Causal stride-2 convolution of (L, C_in) plus bias -> (L_out, C_out).
ggml_tensor *causal_conv(ggml_context *ctx, ggml_tensor *x, ggml_tensor *kernel, ggml_tensor *bias) {
    // All the padding is on the left, so output i sees inputs 2i - 4 to 2i and nothing later. The
    // length becomes (L + 4 - 5) / 2 + 1, which is L / 2 rounded up: 10 gives 5, and 5 gives 3.
    ggml_tensor *padded = ggml_pad_ext(ctx, x, k_conv_left_pad, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor *y =
        ops::conv_1d_f32(ctx, kernel, ggml_reshape_3d(ctx, padded, padded->ne[0], padded->ne[1], 1), 2, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    // A (1, C) bias broadcasts along the length, giving each channel its own offset.
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

// asinh(z) = sign(z) ln(|z| + sqrt(z^2 + 1)): the same value as ln(z + sqrt(z^2 + 1)) without its
// cancellation for negative z.
ggml_tensor *asinh(ggml_context *ctx, ggml_tensor *z) {
    // For z = -0.75 the root is sqrt(0.5625 + 1) = 1.25, the logarithm ln(0.75 + 1.25) = 0.693 and
    // the result -0.693. Zero stays zero.
    ggml_tensor *a = ggml_abs(ctx, z);
    ggml_tensor *root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, a), 1.0f, 1.0f));
    return ggml_mul(ctx, ggml_sgn(ctx, z), ggml_log(ctx, ggml_add(ctx, a, root)));
}

// The raw-audio front end: (n_samples) -> (D, T_enc), its taps appended in order.
ggml_tensor *embedder(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                      ggml_tensor *audio, int n_frames, std::vector<ggml_tensor *> &taps) {
    // One row per frame, because ggml_norm works along the first dimension and each frame is to
    // get its own mean and variance.
    ggml_tensor *x = ggml_reshape_2d(ctx, audio, hp.frame_len, n_frames);
    x = ggml_set_name(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    taps.push_back(x);
    // The gain is stored as a logarithm, so the exponential keeps it positive; its single element
    // is broadcast over all samples.
    x = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    x = ggml_set_name(asinh(ctx, x), "enc.embedder.comp.out");
    taps.push_back(x);
    x = ggml_silu(ctx, ops::mul_mat_acc32(ctx, w.frame_proj_w, x)); // (D, n_frames)
    x = ggml_set_name(x, "enc.embedder.linear.out");
    taps.push_back(x);
    // The convolutions run along the first dimension, so time has to come first here and is moved
    // back on return.
    x = ggml_silu(ctx, causal_conv(ctx, transposed(ctx, x), w.conv1_w, w.conv1_b)); // (L1, 2D)
    x = ggml_set_name(x, "enc.embedder.conv1.out");
    taps.push_back(x);
    x = causal_conv(ctx, x, w.conv2_w, w.conv2_b); // (T_enc, D)
    x = ggml_set_name(x, "enc.embedder.conv2.out");
    taps.push_back(x);
    return transposed(ctx, x);
}

// One pre-norm block with sliding-window attention (mask16: F16 (T, T)) and the GELU feed-forward.
ggml_tensor *encoder_block(ggml_context *ctx, const MoonshineStreamingEncBlock &b, const MoonshineStreamingHParams &hp,
                           ggml_tensor *x, ggml_tensor *mask16, bool flash, int layer) {
    const int H = hp.enc_n_heads;
    const int64_t hd = hp.enc_head_dim, T = x->ne[1];
    moonshine_decoder::HeadGeometry geo;
    geo.head_dim = static_cast<int32_t>(hd);
    geo.padded = geo.head_dim;
    // Rounds the head size up to the multiple: 36 with a multiple of 8 gives 43 / 8 * 8 = 40. A
    // setting below 1 leaves it as it is.
    if (hp.pad_head_dim_to_multiple_of >= 1)
        geo.padded = static_cast<int32_t>((hd + hp.pad_head_dim_to_multiple_of - 1) / hp.pad_head_dim_to_multiple_of *
                                          hp.pad_head_dim_to_multiple_of);
    ggml_tensor *a = norm(ctx, x, b.attn_norm_w);
    ggml_tensor *q = ggml_reshape_3d(ctx, product(ctx, b.q_w, a), hd, H, T);
    ggml_tensor *k = ggml_reshape_3d(ctx, product(ctx, b.k_w, a), hd, H, T);
    ggml_tensor *v = ggml_reshape_3d(ctx, product(ctx, b.v_w, a), hd, H, T);
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "enc.%d.attn", layer);
    const AttendOpts o{flash, ops::on_host(b.q_w), true, prefix};
    ggml_tensor *att = attend(ctx, by_head(ctx, q), by_head(ctx, k), by_head(ctx, v), mask16, geo, o);
    x = ggml_add(ctx, x, product(ctx, b.out_w, att));
    return ggml_add(ctx, x, moonshine_decoder::ffn_gelu(ctx, norm(ctx, x, b.ffn_norm_w), b));
}

} // namespace

// Finds the lowest layer with the same (left, right) pair. For the pairs (16, 4), (16, 4), (16, 0)
// layers 0 and 1 give 0 and layer 2 gives 2. A layer without a pair in the list gives itself.
int first_layer_of_window(const MoonshineStreamingHParams &hp, int layer) {
    const std::vector<int32_t> &w = hp.sliding_windows;
    const size_t l = static_cast<size_t>(layer);
    if (layer < 0 || 2 * l + 1 >= w.size()) return layer;
    for (size_t j = 0; j < l; ++j)
        if (w[2 * j] == w[2 * l] && w[2 * j + 1] == w[2 * l + 1]) return static_cast<int>(j);
    return layer;
}

// left counts the frame itself, while right is one more than the number of later frames seen. With
// left 3, right 2 and T 5, row 2 is open for frames 0 to 3 and closed for 4. Closed cells are
// minus infinity, which softmax turns into a weight of zero.
void build_sliding_window_mask(int T, int left, int right, float *out) {
    if (T <= 0 || out == nullptr) return;
    const float closed = -std::numeric_limits<float>::infinity();
    for (int q = 0; q < T; ++q)
        for (int k = 0; k < T; ++k) {
            const bool open = k <= q ? q - k < left : k - q < right;
            out[static_cast<size_t>(q) * T + k] = open ? 0.0f : closed;
        }
}

// Up to 8 blocks all are dumped, beyond that the ends and the quarter points. For 12 blocks the
// points 2.75, 5.5 and 8.25 round to 3, 6 and 8 in the default rounding mode, so 0, 3, 6, 8 and 11
// are chosen.
bool dump_block_index(int block, int n_blocks) {
    if (n_blocks <= 8) return block >= 0 && block < n_blocks;
    if (block == 0 || block == n_blocks - 1) return true;
    for (double f : {0.25, 0.5, 0.75})
        if (block == static_cast<int>(std::nearbyint((n_blocks - 1) * f))) return true;
    return false;
}

EncoderBuild build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n_samples, bool use_flash) {
    EncoderBuild g;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void *>(ctx), n_samples);
        return g;
    }
    if (n_samples < hp.frame_len) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n_samples);
        return g;
    }
    if (n_samples % hp.frame_len != 0) {
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, hp.frame_len);
        return g;
    }
    if (w.comp_log_k == nullptr || w.enc_blocks.size() != static_cast<size_t>(hp.enc_n_layers)) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming encoder: weights are not bound");
        return g;
    }
    // Must equal the length the two convolutions produce, as the T by T masks are laid over
    // attention between those frames.
    const int T = encoder_t_enc(hp, n_samples);
    g.audio_in = input(ctx, GGML_TYPE_F32, n_samples, 1, 1, 1, "enc.audio.in");
    g.taps.push_back(g.audio_in);
    ggml_tensor *x = embedder(ctx, w, hp, g.audio_in, n_samples / hp.frame_len, g.taps);
    for (ggml_tensor *t : g.taps)
        debug::mark_tensor_for_dump(t);
    // Layers of one window share its mask and the mask's F16 copy: a [T, T] pair per window, not per layer.
    std::vector<ggml_tensor *> masks16;
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        const int first = first_layer_of_window(hp, i);
        if (first == i) {
            char name[32];
            std::snprintf(name, sizeof name, "enc.swa_mask.%d", i);
            ggml_tensor *mask = input(ctx, GGML_TYPE_F32, T, T, 1, 1, name);
            g.masks.push_back(mask);
            masks16.push_back(ggml_cast(ctx, ggml_reshape_2d(ctx, mask, T, T), GGML_TYPE_F16));
        } else {
            // first is below i, so its entry is already there. Keeping one entry per layer lets
            // the caller index masks by layer.
            g.masks.push_back(g.masks[static_cast<size_t>(first)]);
            masks16.push_back(masks16[static_cast<size_t>(first)]);
        }
        ggml_tensor *mask16 = masks16.back();
        x = encoder_block(ctx, w.enc_blocks[static_cast<size_t>(i)], hp, x, mask16, use_flash, i);
        g.block_outputs.push_back(x);
        if (dump_block_index(i, hp.enc_n_layers)) {
            ggml_format_name(x, "enc.block.%d.out", i);
            debug::mark_tensor_for_dump(x);
        }
    }
    x = ggml_set_name(norm(ctx, x, w.enc_final_norm_w), "enc.final");
    // Marked as an output so that the allocator keeps its memory until the caller has read the
    // frames.
    ggml_set_output(x);
    ggml_cgraph *gf = graph_exec::new_graph_over(ctx, k_encoder_graph_nodes, x, "moonshine_streaming encoder");
    // An empty build also drops the audio input set above, so the caller cannot take it for a
    // usable one.
    if (gf == nullptr) return EncoderBuild{};
    g.output = x;
    g.final_tap = x;
    g.graph = gf;
    g.T_enc = T;
    return g;
}

} // namespace moonshine_streaming
} // namespace velora
