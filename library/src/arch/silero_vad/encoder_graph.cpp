// The encoder graph of a block of frames: STFT magnitudes by one product with the padded basis, four
// dense convolution layers with ReLU, and the LSTM input projection.
#include <cstring>

#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/vad_session.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph_exec.h"
#include "log.h"
#include "sched_graph.h"
#include "teardown.h"
#include "threads.h"

namespace velora {
namespace silero_vad {
namespace {

constexpr const char *k_caller = "silero_vad";
constexpr int k_graph_nodes = 64;
constexpr int k_alloc_site = 109;
// Blocks below this many frames run on one thread.
constexpr int k_min_threaded_frames = 16;

// Builds and allocates the graph for exactly e frames and keeps it in the session. graph_frames is
// set only at the end, so after a failed build it is 0 and the next encode_block builds again.
velora_status build_graph(Session &s, const Model &model, int e) {
    if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
    s.graph_ctx = nullptr;
    s.graph_frames = 0;
    // Clears the tensor pointers, which belonged to the context just freed.
    s.on_scratch_released();
    ggml_init_params ip = {ggml_graph_overhead_custom(k_graph_nodes, false) + 64 * ggml_tensor_overhead(), nullptr,
                           /*no_alloc=*/true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    s.graph_ctx = ctx;
    const HParams &hp = model.hparams;
    const Weights &w = model.weights;

    // One column per STFT window, stft_frames columns per audio frame: with the standard geometry,
    // 16 frames give 256 x 64.
    s.windows_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, int64_t{hp.stft_frames} * e);
    ggml_set_name(s.windows_in, "fe.windows");
    ggml_set_input(s.windows_in);
    ggml_tensor *spectrum = ggml_mul_mat(ctx, w.stft_basis_padded, s.windows_in);
    const int64_t bins = hp.n_bins_padded;
    ggml_tensor *re = ggml_view_2d(ctx, spectrum, bins, spectrum->ne[1], spectrum->nb[1], 0);
    // Each spectrum column holds the real bins followed by the imaginary ones, so this view starts
    // `bins` floats in: 136 * 4 = 544 bytes.
    ggml_tensor *im = ggml_view_2d(ctx, spectrum, bins, spectrum->ne[1], spectrum->nb[1], bins * sizeof(float));
    s.stft_mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
    ggml_set_name(s.stft_mag, "fe.stft_mag");
    debug::mark_tensor_for_dump(s.stft_mag);

    // Joins the STFT steps of a frame into one column, 136 * 4 = 544 values in the standard model,
    // so that each convolution over time becomes a single matrix product per frame.
    ggml_tensor *x = ggml_reshape_2d(ctx, s.stft_mag, bins * hp.stft_frames, e);
    for (int n = 0; n < k_encoder_layers; ++n) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.enc_dense_weight[n], x), w.enc_dense_bias[n]));
        ggml_format_name(x, "enc.%d.out", n);
        debug::mark_tensor_for_dump(x);
        s.enc_out[n] = x;
    }
    s.gates_in = ggml_add(ctx, ggml_mul_mat(ctx, w.lstm_weight_ih, x), w.lstm_bias);
    ggml_set_name(s.gates_in, "dec.gates_in");
    // Marked as output so that the allocator does not reuse its memory before encode_block reads
    // it.
    ggml_set_output(s.gates_in);
    s.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    ggml_build_forward_expand(s.graph, s.gates_in);

    if (!graph_exec::ensure_session_scheduler(s, model.plan, k_caller, k_graph_nodes)) {
        log_msg(VELORA_LOG_ERROR, "%s: scheduler allocation failed", k_caller);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Drops the scheduler's previous allocation before the new graph is placed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, s.graph, k_caller, k_alloc_site, -1)) {
        log_msg(VELORA_LOG_ERROR, "%s: graph allocation failed (%d frames)", k_caller, e);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    s.graph_frames = e;
    return VELORA_OK;
}

// Appends the first `count` values of each of `rows` columns of `t` (column length `stride`).
void append_columns(std::vector<float> &dst, const ggml_tensor *t, int64_t rows, int64_t stride, int64_t count) {
    // Reads the whole tensor and then copies the start of each column. For the magnitudes this
    // drops the padding: 129 of 136 values are kept.
    std::vector<float> all(static_cast<size_t>(rows * stride));
    ggml_backend_tensor_get(t, all.data(), 0, all.size() * sizeof(float));
    for (int64_t r = 0; r < rows; ++r)
        dst.insert(dst.end(), all.begin() + r * stride, all.begin() + r * stride + count);
}

} // namespace

// Forgets the graph but leaves graph_ctx alone; graph_frames = 0 makes the next encode_block
// rebuild, and build_graph frees the old context then.
void Session::on_scratch_released() {
    graph = nullptr;
    windows_in = nullptr;
    stft_mag = nullptr;
    for (ggml_tensor *&t : enc_out)
        t = nullptr;
    gates_in = nullptr;
    graph_frames = 0;
}

// Computes e frames, the size the graph is built for, and returns the gate inputs of the first m.
// `windows` must fill the whole input tensor even when m is smaller, and `out` must already have
// room for m * 4 * lstm_hidden floats.
velora_status encode_block(Session &s, const Model &model, const std::vector<float> &windows, int e, int m,
                           std::vector<float> &out) {
    // The graph is reused while the block size stays the same; alternating between sizes rebuilds
    // it each time.
    if (s.graph_frames != e || s.graph_ctx == nullptr) {
        const velora_status st = build_graph(s, model, e);
        if (st != VELORA_OK) return st;
    }
    const HParams &hp = model.hparams;
    ggml_backend_tensor_set(s.windows_in, windows.data(), 0, ggml_nbytes(s.windows_in));
    // A session without a thread count of its own computes on the governor's.
    const ggml_status cs = compute_sched_graph(s.sched, s.graph, e < k_min_threaded_frames ? 1 : s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: graph compute failed (%d)", k_caller, static_cast<int>(cs));
        return VELORA_ERR_BACKEND;
    }
    // Four gates per hidden unit: 128 units give 512 floats per frame, the row length decode_block
    // steps by.
    const size_t g = 4 * static_cast<size_t>(hp.lstm_hidden);
    ggml_backend_tensor_get(s.gates_in, out.data(), 0, static_cast<size_t>(m) * g * sizeof(float));
    // Only the m requested frames are added to the trace, so it stays in step with the LSTM states
    // that decode_block records.
    if (debug::enabled()) {
        append_columns(s.trace.stft_mag, s.stft_mag, int64_t{m} * hp.stft_frames, hp.n_bins_padded, hp.n_bins);
        for (int n = 0; n < k_encoder_layers; ++n) {
            const int64_t per_frame = hp.dense_rows(n);
            append_columns(s.trace.enc_out[n], s.enc_out[n], m, per_frame, per_frame);
        }
    }
    return VELORA_OK;
}

} // namespace silero_vad
} // namespace velora
