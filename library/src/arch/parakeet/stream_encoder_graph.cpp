/*
 * Builds the ggml graph that encodes one chunk of mel frames against the caches of earlier chunks,
 * and computes two of its inputs on the host. The chunk passes through the pre-encoder, loses its
 * overlap frames, takes the optional speaker kernels, runs through the conformer blocks and ends
 * in the optional prompt projection. The builder creates tensors and nodes but fills no input
 * values. The mask and position helpers must be called with the same T and cache length that the
 * build reports in n_frames and t_cache, or their sizes will not match the tensors.
 */
#include "arch/parakeet/stream_encoder_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/run_support.h"
#include "common/nn/conformer.h"
#include "common/nn/conformer_stem.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace parakeet {
namespace {

// Node capacity of the graph. ggml does not grow a graph and aborts when it is full, so added
// operations per block must still fit here for the deepest model.
constexpr int k_graph_nodes = 8192;

// The first size is ne[0], the dimension that varies fastest in memory. The input flag tells the
// graph allocator to give the tensor its place before any node runs, so the host can fill it
// before computing.
ggml_tensor *input(ggml_context *ctx, int64_t a, int64_t b, const char *name) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The output flag keeps the allocator from reusing this memory for later nodes, so the cache is
// still intact when the graph has finished.
ggml_tensor *cache_output(ggml_context *ctx, int64_t a, int64_t b, const char *fmt, int layer) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
    ggml_format_name(t, fmt, layer);
    ggml_set_output(t);
    return t;
}

} // namespace

// The output vectors in io are replaced only after the argument checks and the pre-encoder have
// passed. If a block then fails they hold handles of an abandoned graph, so callers must look at
// the returned graph handle before using them.
StreamingEncoderBuild build_encoder_graph_streaming(ggml_context *ctx, const ParakeetWeights &w,
                                                    const ParakeetHParams &hp, int m, int d,
                                                    StreamingEncoderCacheIO &io, ggml_type attention_type,
                                                    const char *backend_name, bool speaker_masks) {
    StreamingEncoderBuild b;
    if (ctx == nullptr || m < 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                static_cast<void *>(ctx), m);
        return {};
    }
    if (hp.subsampling_factor != 8) {
        log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return {};
    }
    if (hp.att_context_style != att_chunked_limited) {
        log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return {};
    }
    const size_t n_layers = static_cast<size_t>(hp.n_layers);
    // The layer loop indexes the caches and the weight blocks with one counter, so all three
    // lengths must agree.
    if (io.channel_in.size() != n_layers || io.time_in.size() != n_layers || n_layers != w.blocks.size()) {
        log_msg(VELORA_LOG_ERROR,
                "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                "time=%zu)",
                hp.n_layers, io.channel_in.size(), io.time_in.size());
        return {};
    }
    // chunked_limited: causal subsampling, and no length masking (that requires the regular style).
    const conformer::ConvPolicy policy = encoder_conv_policy(hp, backend_name);

    b.mel_in = input(ctx, m, hp.frontend.num_mels, "stream.mel.in");
    if (b.mel_in == nullptr) return {};
    ggml_tensor *mel4 = ggml_reshape_4d(ctx, b.mel_in, m, hp.frontend.num_mels, 1, 1);
    ggml_tensor *x = conformer::build_pre_encode(ctx, w.pre_encode, mel4, policy, "stream.enc.pre_encode",
                                                 "parakeet stream", nullptr);
    if (x == nullptr) return {};
    if (hp.xscaling) x = ops::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), "stream.xscaled");
    const int64_t t_pre = x->ne[1];
    if (d > 0) {
        if (d >= t_pre) {
            log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", d,
                    static_cast<long long>(t_pre));
            return {};
        }
        // The offset skips the first d frames, which belong to the overlap with the previous
        // chunk. With 4 pre-encoded frames and d = 2, frames 2 and 3 remain. A drop that leaves no
        // frame was refused just above.
        x = ggml_view_3d(ctx, x, x->ne[0], t_pre - d, 1, x->nb[1], x->nb[2], static_cast<size_t>(d) * x->nb[1]);
        x = ops::named(ggml_cont(ctx, x), "stream.enc.dropped");
    }
    // The masks are sized after the drop, one value per remaining frame. Without speaker_masks
    // both handles stay null and the injection is still applied.
    if (hp.has_spk_kernel) {
        if (speaker_masks) {
            b.spk_mask = input(ctx, 1, x->ne[1], "stream.spk_mask.in");
            b.bg_mask = input(ctx, 1, x->ne[1], "stream.bg_mask.in");
        }
        x = ops::named(apply_spk_kernel_injection(ctx, x, w.spk_kernels, true, b.spk_mask, b.bg_mask),
                       "stream.enc.spk_injected");
    }

    const int T = static_cast<int>(x->ne[1]);
    const int t_cache = static_cast<int>(io.channel_in[0]->ne[1]);
    b.n_frames = T;
    b.t_cache = t_cache;
    // Tensor dumps force the channel caches even when key and value caches are supplied. The
    // caller must read kv_mode to know which outputs were made.
    b.kv_mode = !debug::enabled() && io.k_in.size() == n_layers && io.v_in.size() == n_layers;
    // Distances run from t_cache + T - 1 (last query, oldest key) down to -(T - 1) (first query,
    // newest key). With t_cache = 70 and T = 2 that is 71 to -1, so 73 positions.
    const int n_pos = t_cache + 2 * T - 1;
    // The memo fits one chunk length only. A chunk with another T, such as a short last one, falls
    // back to the position table input.
    const bool use_memo = io.memo_positions == n_pos && io.pos_proj.size() == n_layers;
    if (!use_memo) {
        b.pos_emb = input(ctx, hp.d_model, n_pos, "stream.pos_emb.in");
        if (b.pos_emb == nullptr) return {};
    }
    b.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_cache + T, T, 1, 1);
    ggml_set_name(b.attn_mask, "stream.attn.chunked_mask.in");
    ggml_set_input(b.attn_mask);
    // The graph has to exist before the blocks, because each block receives it through cache_graph
    // together with its cache destinations. The final expansion from the output gathers only nodes
    // the output depends on.
    b.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (b.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: ggml_new_graph_custom failed");
        return {};
    }

    conformer::BlockParams bp = encoder_block_params(hp, policy, attention_type);
    bp.att_mask_mode = 1;
    bp.chunked_mask = b.attn_mask;
    bp.n_new_frames = T;
    bp.cache_graph = b.graph;

    const int64_t time_width = io.time_in[0]->ne[0];
    // Clearing all four lists leaves null entries for the mode not in use: channel_out in
    // key/value mode, k_out and v_out otherwise.
    io.channel_out.assign(n_layers, nullptr);
    io.time_out.assign(n_layers, nullptr);
    io.k_out.assign(n_layers, nullptr);
    io.v_out.assign(n_layers, nullptr);
    for (size_t i = 0; i < n_layers; ++i) {
        const int li = static_cast<int>(i);
        io.time_out[i] = cache_output(ctx, time_width, hp.d_model, "stream.cache_tm_out.%d", li);
        // A fresh copy for each layer keeps one layer's cache handles from reaching the next.
        conformer::BlockParams p = bp;
        p.ctx_cache_in = io.channel_in[i];
        p.conv_cache_in = io.time_in[i];
        p.conv_cache_out = io.time_out[i];
        if (b.kv_mode) {
            io.k_out[i] = cache_output(ctx, hp.d_model, t_cache, "stream.cache_k_out.%d", li);
            io.v_out[i] = cache_output(ctx, hp.d_model, t_cache, "stream.cache_v_out.%d", li);
            p.k_cache_in = io.k_in[i];
            p.v_cache_in = io.v_in[i];
            p.k_cache_out = io.k_out[i];
            p.v_cache_out = io.v_out[i];
        } else {
            io.channel_out[i] = cache_output(ctx, hp.d_model, t_cache, "stream.cache_ch_out.%d", li);
            p.ctx_cache_out = io.channel_out[i];
        }
        if (use_memo) p.pos_proj = io.pos_proj[i];
        const conformer::BlockView view = w.blocks[i].view(hp.conv_norm_type);
        x = conformer::build_conformer_block(ctx, x, b.pos_emb, view, p, nullptr);
        if (x == nullptr) {
            log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: block %d attention could not be built", li);
            return {};
        }
    }
    x = ops::named(x, "enc.final");
    if (hp.has_prompt) {
        b.prompt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.prompt.num_prompts, T);
        if (b.prompt == nullptr) {
            log_msg(VELORA_LOG_ERROR, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
            return {};
        }
        ggml_set_name(b.prompt, "prompt.one_hot.in");
        ggml_set_input(b.prompt);
        // Joins each frame's features with its prompt row along dimension 0, giving d_model +
        // num_prompts values per frame for the first projection.
        ggml_tensor *h = ggml_concat(ctx, x, ggml_reshape_3d(ctx, b.prompt, hp.prompt.num_prompts, T, 1), 0);
        h = ggml_relu(ctx, ops::linear(ctx, h, w.prompt_w0, w.prompt_b0));
        x = ops::named(ops::linear(ctx, h, w.prompt_w2, w.prompt_b2), "enc.prompted");
    }
    b.output = x;
    ggml_set_output(b.output);
    ggml_build_forward_expand(b.graph, b.output);
    return b;
}

// right must be at least 0, since C = right + 1 is a divisor. Chunks are counted from key 0 of the
// window, not from the start of the stream.
std::vector<float> streaming_attention_mask(int T, int t_cache, int valid_cache, int left, int right) {
    const int K = t_cache + T, C = right + 1, lc = left / C;
    std::vector<float> mask(static_cast<size_t>(K) * static_cast<size_t>(std::max(T, 0)),
                            -std::numeric_limits<float>::infinity());
    for (int r = 0; r < T; ++r) {
        const int c = (t_cache + r) / C;
        // The latest of three starts wins: the first valid cache frame, the oldest chunk allowed,
        // and key 0. With t_cache = 4, right = 1, left = 2 and r = 0, c is 2 and lc is 1, so the
        // chunk bound is key 2; if only one cache frame is valid, lo becomes 3.
        const int lo = std::max({t_cache - valid_cache, std::max(c - lc, 0) * C, 0});
        const int hi = std::min((c + 1) * C, K);
        for (int h = lo; h < hi; ++h)
            mask[static_cast<size_t>(r) * K + h] = 0.0f;
    }
    return mask;
}

// Sine goes to even columns and cosine to odd ones, with omega = 10000^(-2i / d_model). With
// t_cache = 4 and T = 2 the seven rows stand for positions 5 down to -1. An odd d_model leaves the
// last column zero.
void fill_streaming_pos_table(std::vector<float> &table, int d_model, int t_cache, int T) {
    const int n_pos = t_cache + 2 * T - 1;
    table.assign(static_cast<size_t>(std::max(d_model, 0)) * static_cast<size_t>(std::max(n_pos, 0)), 0.0f);
    const int half = d_model / 2;
    const float factor = -9.2103405f / static_cast<float>(d_model);
    for (int k = 0; k < n_pos; ++k) {
        const float p = static_cast<float>(t_cache + T - 1 - k);
        float *row = table.data() + static_cast<size_t>(k) * static_cast<size_t>(d_model);
        for (int i = 0; i < half; ++i) {
            const float omega = std::exp(factor * static_cast<float>(2 * i));
            row[2 * i] = std::sin(p * omega);
            row[2 * i + 1] = std::cos(p * omega);
        }
    }
}

} // namespace parakeet
} // namespace velora
