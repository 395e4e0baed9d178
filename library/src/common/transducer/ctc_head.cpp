// The CTC head: one matrix product for every frame's class logits, then the greedy collapse.
#include <algorithm>
#include <cmath>
#include <memory>

#include "common/ctc/ctc_greedy.h"
#include "common/nn/sgemm_kernel.h"
#include "common/transducer/host_decoder.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"
#include "platform/blas.h"
#include "threads.h"
#include "work_pool.h"

namespace velora {
namespace transducer {
namespace {

// Columns [c0, c1) of rows (n x C, the head's classes) = x (n x D) · the head's weights^T, on the
// calling thread.
void project_columns(const HostDecoderWeights &w, const float *x, int D, int n, int c0, int c1, float *rows) {
    const int C = w.ctc_n_classes;
    const float *w0 = w.ctc_w.data() + static_cast<size_t>(c0) * D;
    if (ops::packed_sgemm_available()) {
        const ops::WeightColumns head{reinterpret_cast<const char *>(w0), static_cast<size_t>(D) * sizeof(float), 1,
                                      false};
        ops::packed_sgemm(x, D, 0, head, rows + c0, C, n, c1 - c0, D, false);
    } else {
        platform::sgemm_a_bt(n, c1 - c0, D, x, D, w0, D, rows + c0, C);
    }
}

} // namespace

velora_status decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                std::vector<TdtToken> &out) {
    if (enc == nullptr || T <= 0 || D <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    if (D != w.ctc_d_enc) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", D, w.ctc_d_enc);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int C = w.ctc_n_classes;
    const int64_t t0 = now_us();
    // Every frame's class and confidence; the logits themselves are kept only for the debug dump.
    std::vector<int32_t> ids(static_cast<size_t>(T));
    std::vector<float> confidences(static_cast<size_t>(T));
    const bool dump = debug::enabled();
    // The frames in windows of at most k_window_rows. A window's product goes over the work pool in
    // chunks of columns (each packs only its own weights, whose columns come in strips of
    // k_strip_columns; one chunk on one thread), then the rows' choices in chunks of rows.
    constexpr int k_window_rows = 768, k_strip_columns = 32, k_column_chunks = 8, k_row_chunks_per_thread = 4;
    const int window = std::min(T, k_window_rows);
    std::unique_ptr<float[]> logits(new float[static_cast<size_t>(dump ? T : window) * C]);
    WorkPool &pool = WorkPool::shared();
    const int threads = default_n_threads(n_threads);
    const int helpers = std::min(threads - 1, pool.workers());
    const int strips = (C + k_strip_columns - 1) / k_strip_columns;
    const int column_chunks = helpers > 0 ? std::min(strips, k_column_chunks) : 1;
    for (int r0 = 0; r0 < T; r0 += window) {
        const int n_rows = std::min(window, T - r0);
        float *rows = logits.get() + (dump ? static_cast<size_t>(r0) * C : 0);
        const float *x = enc + static_cast<size_t>(r0) * D;
        pool.run(column_chunks, helpers, [&](int chunk) {
            const int c0 = std::min(C, strips * chunk / column_chunks * k_strip_columns);
            const int c1 = std::min(C, strips * (chunk + 1) / column_chunks * k_strip_columns);
            project_columns(w, x, D, n_rows, c0, c1, rows);
        });
        const int row_chunks = std::min(n_rows, (helpers + 1) * k_row_chunks_per_thread);
        pool.run(row_chunks, helpers, [&](int chunk) {
            for (int r = n_rows * chunk / row_chunks; r < n_rows * (chunk + 1) / row_chunks; ++r) {
                float *row = rows + static_cast<size_t>(r) * C;
                for (int c = 0; c < C; ++c)
                    row[c] += w.ctc_b[static_cast<size_t>(c)];
                const ctc::LogSoftmaxChoice choice = ctc::log_softmax_choice(row, C);
                ids[static_cast<size_t>(r0 + r)] = choice.id;
                confidences[static_cast<size_t>(r0 + r)] = std::exp(choice.log_prob);
            }
        });
    }
    const double proj_ms = ms_since(t0);

    ctc::GreedyOptions options;
    options.blank = w.ctc_blank;
    std::vector<ctc::Emission> emitted;
    ctc::collapse_choices(ids.data(), confidences.data(), T, C, options, emitted);
    if (dump) {
        ctc::log_softmax_rows(logits.get(), T, C);
        const int64_t first[1] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logits.get(), C, first, 1, "decoder.ctc.logprobs.0");
        const int64_t all[2] = {T, C};
        debug::dump_host_f32("dec.ctc.logprobs", logits.get(), static_cast<int64_t>(T) * C, all, 2,
                             "decoder.ctc.logprobs");
    }

    for (const ctc::Emission &e : emitted)
        out.push_back({e.token, e.confidence, e.frame, 1});
    log_msg(VELORA_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
            static_cast<int>(out.size()));
    return VELORA_OK;
}

} // namespace transducer
} // namespace velora
