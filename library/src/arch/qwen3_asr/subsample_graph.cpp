// The convolution front of the encoder, one graph per group of chunks, and its run in groups.
#include <algorithm>
#include <vector>

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_session.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"
#include "graph_exec.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace qwen3_asr {
namespace {

constexpr int32_t k_group = 512; // chunks per subsample graph
// Chunks convolved together inside a graph: the first convolution's output and its padded copy (6.5
// MiB a chunk at 480 channels) are the graph's largest tensors.
constexpr int32_t k_conv_slice = 4;

ggml_tensor *conv_gelu(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b) {
    x = ops::conv_2d_f32(ctx, w, x, 2, 2, 1, 1, 1, 1);
    return ops::bias_gelu_erf(ctx, x, b, 2, ops::on_host(w));
}

// [C, W', M', n] -> [M', C, W', n]: the rows the projection reads.
ggml_tensor *rotated(ggml_context *ctx, ggml_tensor *x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)); }

// The first convolution (one input channel) of [W, Mb, 1, n] as the product of its kernel with the
// F32 windows, channels innermost: [C, W1, H1, n] without a transposed copy. NULL where the sgemm
// operation does not take it.
ggml_tensor *first_conv_rows(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *bias, ggml_tensor *x, bool host) {
    if (!host || kernel->ne[2] != 1 || !ggml_is_contiguous(kernel)) return nullptr;
    ggml_tensor *im = ggml_im2col(ctx, kernel, x, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32); // [9, W1, H1, n]
    ggml_tensor *windows = ggml_reshape_2d(ctx, im, im->ne[0], im->ne[1] * im->ne[2] * im->ne[3]);
    ggml_tensor *taps = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[3]);
    if (!ops::sgemm_fits(taps, windows)) return nullptr;
    ggml_tensor *y = ops::mul_mat_sgemm(ctx, taps, windows, host);
    y = ops::bias_gelu_erf(ctx, y, bias, 0, host);
    return ggml_reshape_4d(ctx, y, kernel->ne[3], im->ne[1], im->ne[2], im->ne[3]);
}

// The three convolutions of [W, Mb, 1, n] -> [M', C, W', n], all over channels-innermost rows; NULL
// where those cannot be taken.
ggml_tensor *convolve_rows(ggml_context *ctx, const QwenAsrWeights &w, ggml_tensor *x) {
    const bool host = ops::on_host(w.conv_w[1]);
    x = first_conv_rows(ctx, w.conv_w[0], w.conv_b[0], x, host); // [C, W1, H1, n]
    if (x == nullptr) return nullptr;
    for (int l = 1; l < 3; ++l) {
        ggml_tensor *padded = ggml_pad_ext(ctx, x, 0, 0, 1, 1, 1, 1, 0, 0);
        ggml_tensor *y = ops::conv_2d_rows_sgemm(ctx, w.conv_w[l], padded, 2, host);
        if (y == nullptr) return nullptr;
        x = ops::bias_gelu_erf(ctx, y, w.conv_b[l], 0, host);
    }
    return rotated(ctx, x);
}

// The parts joined along dimension 2 pairwise, level by level: each row is copied log2(parts) times,
// not once per later part.
ggml_tensor *joined(ggml_context *ctx, std::vector<ggml_tensor *> parts) {
    while (parts.size() > 1) {
        std::vector<ggml_tensor *> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2)
            next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
        if (parts.size() % 2 != 0) next.push_back(parts.back());
        parts.swap(next);
    }
    return parts.front();
}

} // namespace

SubsampleGraph build_subsample_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                     int32_t n_chunks) {
    SubsampleGraph g;
    if (ctx == nullptr || n_chunks < 1) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                n_chunks);
        return g;
    }
    const int64_t W = 2 * int64_t{hp.enc_n_window}, Mb = hp.enc_num_mel_bins, C = hp.enc_downsample_hidden;
    const int64_t Mp = subsampled_mel_rows(hp.enc_num_mel_bins), Wp = aftercnn_len(static_cast<int32_t>(W));
    ggml_tensor *in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, Mb, 1, n_chunks);
    ggml_set_name(in, "enc.mel_in");
    ggml_set_input(in);
    std::vector<ggml_tensor *> slices;
    for (int32_t c0 = 0; c0 < n_chunks; c0 += k_conv_slice) {
        const int64_t n = std::min(k_conv_slice, n_chunks - c0);
        ggml_tensor *x = n_chunks <= k_conv_slice ? in
                                                  : ggml_view_4d(ctx, in, W, Mb, 1, n, in->nb[1], in->nb[2], in->nb[3],
                                                                 static_cast<size_t>(c0) * in->nb[3]);
        ggml_tensor *rows = convolve_rows(ctx, w, x);
        if (rows == nullptr) {
            for (int l = 0; l < 3; ++l)
                x = conv_gelu(ctx, x, w.conv_w[l], w.conv_b[l]);
        }
        const int64_t w_after = rows != nullptr ? rows->ne[2] : x->ne[0];
        if (w_after != Wp) {
            log_msg(VELORA_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(w_after), static_cast<long long>(Wp));
            return SubsampleGraph{};
        }
        x = rows != nullptr ? rows : ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3)); // [M', C, W', n]
        x = ggml_reshape_3d(ctx, x, C * Mp, Wp, n);
        // A slice has few rows (W' per chunk): F16 weights must not round them to F16 all the same.
        x = ops::mul_mat_sgemm_any_rows(ctx, w.conv_out_w, x, ops::on_host(w.conv_out_w)); // [D, W', n]
        slices.push_back(x);
    }
    ggml_tensor *out = joined(ctx, slices);
    ggml_set_name(out, "enc.subsample.pass");
    ggml_set_output(out);
    ggml_cgraph *graph = graph_exec::new_graph_over(
        ctx, static_cast<size_t>((n_chunks + k_conv_slice - 1) / k_conv_slice) * 48 + 64, out, "qwen3_asr subsample");
    if (graph == nullptr) return SubsampleGraph{};
    g.graph = graph;
    g.mel_in = in;
    g.out = out;
    return g;
}

velora_status run_subsample(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<float> &packed,
                            int32_t n_chunks, std::vector<float> &out) {
    const QwenAsrHParams &hp = m.hparams;
    const size_t in_size = 2 * static_cast<size_t>(hp.enc_n_window) * static_cast<size_t>(hp.enc_num_mel_bins);
    const size_t out_size = static_cast<size_t>(hp.enc_d_model) * aftercnn_len(2 * hp.enc_n_window);
    out.assign(static_cast<size_t>(n_chunks) * out_size, 0.0f);
    if (packed.size() < static_cast<size_t>(n_chunks) * in_size) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: packed chunks hold %zu floats, %zu needed", packed.size(),
                static_cast<size_t>(n_chunks) * in_size);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int32_t rest = n_chunks % k_group;
    struct Pass {
        int32_t from, to, size;
    };
    std::vector<Pass> passes;
    if (n_chunks - rest > 0) passes.push_back({0, n_chunks - rest, k_group});
    if (rest > 0) passes.push_back({n_chunks - rest, n_chunks, rest});
    for (const Pass &p : passes) {
        ggml_reset(s.graph_ctx);
        SubsampleGraph g = build_subsample_graph(s.graph_ctx, m.weights, hp, p.size);
        if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
        if (!graph_exec::alloc_graph(s, g.graph, "qwen3_asr", 1)) {
            log_msg(VELORA_LOG_ERROR, "qwen3_asr run: subsample graph allocation failed — out of memory.");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        configure_sched_n_threads(s.sched, s.n_threads);
        for (int32_t c = p.from; c < p.to; c += p.size) {
            ggml_backend_tensor_set(g.mel_in, packed.data() + static_cast<size_t>(c) * in_size, 0,
                                    static_cast<size_t>(p.size) * in_size * sizeof(float));
            const ggml_status st = graph_exec::compute_graph(s, g.graph);
            if (st != GGML_STATUS_SUCCESS) {
                log_msg(VELORA_LOG_ERROR, "qwen3_asr run: subsample graph compute failed (%d)", static_cast<int>(st));
                return VELORA_ERR_BACKEND;
            }
            ggml_backend_tensor_get(g.out, out.data() + static_cast<size_t>(c) * out_size, 0,
                                    static_cast<size_t>(p.size) * out_size * sizeof(float));
        }
    }
    return VELORA_OK;
}

} // namespace qwen3_asr
} // namespace velora
