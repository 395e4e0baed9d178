// The encoder graph: the shared granite conformer blocks, the middle CTC head with its
// self-conditioning and blank probabilities, the captures of the chosen blocks, and the BPE head over
// windows of frames pooled by their non-blank mass.
#include <algorithm>
#include <cfloat>
#include <set>

#include "arch/granite_nar/graphs.h"
#include "common/granite_conformer/stacked_mel.h"
#include "common/nn/argmax.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/linear_argmax.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace granite_nar {
namespace {

// Must cover the nodes of the blocks, both heads and the dumps together, since they share one
// graph of fixed size.
constexpr size_t k_graph_nodes = 16384;
// Floor for the divisor in bpe_head, so that a window with no mass is not divided by zero.
constexpr float k_min_mass = 1e-9f;

// Collects the tensor in g.dumps, which build_encoder_graph expands into the graph at the end, and
// hands it back so that the call can wrap an expression.
ggml_tensor *keep(GraniteNarEncoderGraph &g, ggml_tensor *t, const char *name) {
    g.dumps.push_back(debug::mark_tensor_for_dump(ops::named(t, name)));
    return t;
}

ggml_tensor *keep_block(GraniteNarEncoderGraph &g, ggml_tensor *t, int32_t block) {
    ggml_format_name(t, "enc.block.%d.out", block);
    g.dumps.push_back(debug::mark_tensor_for_dump(t));
    return t;
}

ggml_tensor *output(ggml_tensor *t, const char *name) {
    ggml_set_output(ops::named(t, name));
    return t;
}

// Windows of P frames pooled by their non-blank mass m = 1 - p(blank): mass per window, the frames
// weighted by m / mass and summed, then the BPE head's arg-max per window (on the CPU in one operation,
// else 256 windows an id tensor).
void bpe_head(ggml_context *ctx, GraniteNarEncoderGraph &g, const GraniteNarWeights &w, ggml_tensor *x, int32_t T,
              int32_t P) {
    const int64_t H = x->ne[0];
    // Rounds the window count up and pads the last window: T = 10 and P = 4 give W = 3 and pad =
    // 2.
    const int32_t W = (T + P - 1) / P, pad = W * P - T;
    g.n_windows = W;
    // The mass is computed before the padding. Padded frames then get mass 0 and add nothing to
    // their window; padding the blank probabilities instead would give them mass 1 - 0 = 1.
    ggml_tensor *m = ggml_scale_bias(ctx, ggml_reshape_2d(ctx, g.blank_probs, 1, T), -1.0f, 1.0f);
    if (pad > 0) {
        m = ggml_pad(ctx, m, 0, pad, 0, 0);
        x = ggml_pad(ctx, x, 0, pad, 0, 0);
    }
    m = ggml_reshape_2d(ctx, ggml_cont(ctx, m), P, W);
    g.window_mass = output(ggml_sum_rows(ctx, m), "enc.bpe_window_mass"); // [1, W]
    // Within a window the weights sum to 1 when its mass is above the floor: masses 0.5, 0.5, 0
    // and 1 sum to 2 and become 0.25, 0.25, 0 and 0.5. A window below the floor pools to nearly
    // zero, and the host side reads its id as the blank by window_mass.
    ggml_tensor *weight = ggml_div(ctx, m, ggml_clamp(ctx, g.window_mass, k_min_mass, FLT_MAX));
    // ggml_mul_mat sums over the first dimension, so the frame axis P has to come first; the copy
    // is needed because it does not take a transposed first operand.
    ggml_tensor *frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, H, P, W), 1, 0, 2, 3)); // [P, H, W]
    ggml_tensor *pooled = ggml_mul_mat(ctx, frames, ggml_reshape_3d(ctx, weight, P, 1, W));                // [H, 1, W]
    pooled = keep(g, ggml_reshape_2d(ctx, pooled, H, W), "enc.bpe_pooled");
    const bool host = ops::on_host(w.bpe_w);
    // On the CPU every window at once, without the windows' logits in memory.
    if (ggml_tensor *ids = ops::linear_argmax(ctx, pooled, w.bpe_w, w.bpe_b, host)) {
        g.bpe_ids.push_back(output(ids, "enc.bpe_ids.0"));
        return;
    }
    int index = 0;
    // Taken when linear_argmax returned NULL. The ids keep window order across the spans, so a
    // reader joins bpe_ids front to back.
    for (const RowSpan &span : argmax_spans(W)) {
        ggml_tensor *chunk =
            ggml_view_2d(ctx, pooled, H, span.n, pooled->nb[1], static_cast<size_t>(span.first) * pooled->nb[1]);
        ggml_tensor *logits = ops::linear(ctx, ggml_cont(ctx, chunk), w.bpe_w, w.bpe_b);
        ggml_tensor *ids = ggml_format_name(ops::argmax_lowest(ctx, logits, host), "enc.bpe_ids.%d", index++);
        ggml_set_output(ids);
        g.bpe_ids.push_back(ids);
    }
}

// A copy even for one capture, so that the block output keeps its own name.
ggml_tensor *concat_captures(ggml_context *ctx, const std::vector<ggml_tensor *> &captures) {
    // Needs at least one capture; check_geometry refuses an empty layer_indices.
    if (captures.size() == 1) return ggml_cont(ctx, captures.front());
    ggml_tensor *out = captures.front();
    // Joins along the feature dimension in the order of layer_indices, not of the blocks, and that
    // order fixes which part of a row belongs to which layer.
    for (size_t i = 1; i < captures.size(); ++i)
        out = ggml_concat(ctx, out, captures[i], 0);
    return out;
}

} // namespace

std::vector<RowSpan> argmax_spans(int32_t n) {
    std::vector<RowSpan> spans;
    // Rounding the count down keeps spans at 64 rows or more once n reaches 64: n = 127 gives one
    // span of 127, n = 128 two of 64. An n of 0 gives an empty list, because the loop tests first
    // < n.
    const int32_t count = std::max<int32_t>(1, n / k_argmax_chunk);
    for (int32_t i = 0, first = 0; i < count && first < n; ++i) {
        // Computed from the start each time, so rounding does not add up and the last span ends
        // exactly at n. For n = 200 the ends are 66, 133 and 200. The product is 64-bit because n
        // * (i + 1) can exceed 32 bits.
        const int32_t next = static_cast<int32_t>(int64_t{n} * (i + 1) / count);
        spans.push_back({first, next - first});
        first = next;
    }
    return spans;
}

velora_status compute_mel_encoder_input(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                                        std::vector<float> &out, int32_t &T) {
    return granite_conformer::stack_mel_frames(mel, pcm, n_samples, n_threads, "granite_nar", out, T);
}

std::vector<int32_t> precompute_pos_rows(int32_t C, int32_t max_pos_emb) {
    return granite_conformer::precompute_pos_rows(C, max_pos_emb);
}

std::vector<float> precompute_last_block_mask(int32_t C, int32_t r) {
    return granite_conformer::precompute_last_block_mask(C, r);
}

// With 16 layers, {-1, 0, 1, 8} becomes {15, 0, 0, 7}. No range is checked here:
// build_encoder_graph refuses an index whose block it does not meet.
std::vector<int32_t> capture_blocks(const std::vector<int32_t> &layer_indices, int32_t n_layers) {
    std::vector<int32_t> blocks;
    for (int32_t k : layer_indices)
        blocks.push_back(k >= 1 ? k - 1 : k == 0 ? 0 : n_layers + k);
    return blocks;
}

GraniteNarEncoderGraph build_encoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                           int32_t T, bool flash) {
    (void)flash; // the block-local attention has one form
    GraniteNarEncoderGraph g;
    const granite_conformer::EncoderGeometry geo = encoder_geometry(hp);
    const int32_t L = hp.enc_n_layers;
    // The loop below indexes the bound blocks up to L, so the weights must hold exactly that many.
    if (static_cast<int32_t>(w.enc.blocks.size()) != L || !granite_conformer::make_encoder_inputs(ctx, geo, T, g.in)) {
        log_msg(VELORA_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
        return GraniteNarEncoderGraph{};
    }
    ggml_tensor *x =
        keep(g, ops::linear(ctx, g.in.mel_in, w.enc.input_linear_w, w.enc.input_linear_b), "enc.input_linear.out");
    const std::vector<int32_t> blocks = capture_blocks(hp.layer_indices, L);
    std::vector<ggml_tensor *> captures(blocks.size(), nullptr);
    // Being a set, it merges repeats in shallow models: L = 2 leaves blocks 0 and 1, L = 16 gives
    // 0, 7, 8 and 15.
    const std::set<int32_t> dumped = {0, L / 2 - 1, L / 2, L - 1};
    for (int32_t b = 0; b < L; ++b) {
        granite_conformer::BlockTaps taps;
        x = granite_conformer::encoder_block(ctx, x, w.enc.blocks[static_cast<size_t>(b)], geo, g.in, T,
                                             b == 0 ? &taps : nullptr);
        if (x == nullptr) return GraniteNarEncoderGraph{};
        if (b == 0) {
            keep(g, taps.post_ff1, "enc.block.0.post_ff1");
            keep(g, taps.post_attn, "enc.block.0.post_attn");
            keep(g, taps.post_conv, "enc.block.0.post_conv");
            keep(g, taps.post_ff2, "enc.block.0.post_ff2");
        }
        // With L = 16 this follows block 7. x is replaced here, so the next block, the dump and a
        // capture of this block all see the self-conditioned output.
        if (b + 1 == L / 2) {
            ggml_tensor *logits = nullptr, *probs = nullptr;
            x = granite_conformer::self_condition(ctx, x, w.enc, &logits, &probs);
            g.ctc_logits = output(keep(g, logits, "enc.ctc_logits"), "enc.ctc_logits");
            // Takes class 0 of each frame as the blank. The view steps over whole rows, hence the
            // copy before the reshape.
            ggml_tensor *blank = ggml_view_2d(ctx, probs, 1, T, probs->nb[1], 0);
            g.blank_probs = output(ggml_reshape_1d(ctx, ggml_cont(ctx, blank), T), "enc.mid_blank_probs");
        }
        if (dumped.count(b) != 0) keep_block(g, x, b);
        // Goes through the whole list without stopping, because two indices may name one block: 0
        // and 1 both capture block 0.
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i] == b) captures[i] = x;
    }
    // Pools the last block's output with the blank probabilities of the middle head. When the head
    // is skipped, bpe_ids stays empty, window_mass NULL and n_windows 0.
    if (w.bpe_w != nullptr && g.blank_probs != nullptr && hp.bpe_pool_window > 0)
        bpe_head(ctx, g, w, x, T, hp.bpe_pool_window);
    // An index out of range leaves its slot NULL: with 16 layers, 17 names block 16 and -17 names
    // block -1. Concatenating such a slot would dereference NULL.
    for (size_t i = 0; i < captures.size(); ++i) {
        if (captures[i] == nullptr) {
            log_msg(VELORA_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[i]);
            return GraniteNarEncoderGraph{};
        }
    }
    g.cat_out = output(concat_captures(ctx, captures), "enc.cat_out");
    g.graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return GraniteNarEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.cat_out);
    // The heads' results are not inputs of cat_out, so without their own expansion they would not
    // be computed. Expanding a tensor already in the graph adds nothing.
    for (ggml_tensor *t : {g.ctc_logits, g.blank_probs, g.window_mass})
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    for (ggml_tensor *t : g.bpe_ids)
        ggml_build_forward_expand(g.graph, t);
    for (ggml_tensor *t : g.dumps)
        ggml_build_forward_expand(g.graph, t);
    return g;
}

// The geometry is derived again from hp, so hp must be the one the graph was built with.
void upload_encoder_inputs(const GraniteNarEncoderGraph &g, const GraniteNarHParams &hp,
                           const std::vector<float> &features) {
    granite_conformer::upload_encoder_inputs(g.in, encoder_geometry(hp), features);
}

} // namespace granite_nar
} // namespace velora
