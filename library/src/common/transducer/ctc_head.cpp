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

namespace velora {
namespace transducer {
namespace {

// rows (n x C) = x (n x D) · the head's weights^T, on the calling thread.
void project(const HostDecoderWeights &w, const float *x, int D, int n, float *rows) {
    const int C = w.ctc_n_classes;
    if (ops::packed_sgemm_available()) {
        const ops::WeightColumns head{reinterpret_cast<const char *>(w.ctc_w.data()),
                                      static_cast<size_t>(D) * sizeof(float), 1, false};
        ops::packed_sgemm(x, D, 0, head, rows, C, n, C, D, false);
    } else {
        platform::sgemm_a_bt(n, C, D, x, D, w.ctc_w.data(), D, rows, C);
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
    std::unique_ptr<float[]> all_logits(dump ? new float[static_cast<size_t>(T) * C] : nullptr);
    // The frames in blocks of at least k_rows_per_part over the threads, each block's product in chunks
    // of at most k_rows_per_chunk (the weights are packed once per chunk).
    constexpr int k_rows_per_part = 64, k_rows_per_chunk = 768;
    const int threads = default_n_threads(n_threads);
    const int parts = std::max(1, std::min(threads, T / k_rows_per_part));
    parallel_for_all(parts, threads, [&](int part) {
        const int begin = static_cast<int>(static_cast<int64_t>(T) * part / parts);
        const int end = static_cast<int>(static_cast<int64_t>(T) * (part + 1) / parts);
        std::unique_ptr<float[]> chunk(
            dump ? nullptr : new float[static_cast<size_t>(std::min(end - begin, k_rows_per_chunk)) * C]);
        for (int c0 = begin; c0 < end; c0 += k_rows_per_chunk) {
            const int n_rows = std::min(k_rows_per_chunk, end - c0);
            float *rows = dump ? all_logits.get() + static_cast<size_t>(c0) * C : chunk.get();
            project(w, enc + static_cast<size_t>(c0) * D, D, n_rows, rows);
            for (int r = 0; r < n_rows; ++r) {
                float *row = rows + static_cast<size_t>(r) * C;
                for (int c = 0; c < C; ++c)
                    row[c] += w.ctc_b[static_cast<size_t>(c)];
                const ctc::LogSoftmaxChoice choice = ctc::log_softmax_choice(row, C);
                ids[static_cast<size_t>(c0 + r)] = choice.id;
                confidences[static_cast<size_t>(c0 + r)] = std::exp(choice.log_prob);
            }
        }
        return true;
    });
    const double proj_ms = ms_since(t0);

    ctc::GreedyOptions options;
    options.blank = w.ctc_blank;
    std::vector<ctc::Emission> emitted;
    ctc::collapse_choices(ids.data(), confidences.data(), T, C, options, emitted);
    if (dump) {
        float *logits = all_logits.get();
        ctc::log_softmax_rows(logits, T, C);
        const int64_t first[1] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logits, C, first, 1, "decoder.ctc.logprobs.0");
        const int64_t all[2] = {T, C};
        debug::dump_host_f32("dec.ctc.logprobs", logits, static_cast<int64_t>(T) * C, all, 2, "decoder.ctc.logprobs");
    }

    for (const ctc::Emission &e : emitted)
        out.push_back({e.token, e.confidence, e.frame, 1});
    log_msg(VELORA_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
            static_cast<int>(out.size()));
    return VELORA_OK;
}

} // namespace transducer
} // namespace velora
