// The CTC head: one matrix product for every frame's class logits, then the greedy collapse.
#include <algorithm>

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

velora_status decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                std::vector<TdtToken> &out) {
    if (enc == nullptr || T <= 0 || D <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    if (D != w.ctc_d_enc) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", D, w.ctc_d_enc);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int C = w.ctc_n_classes;
    const int64_t t0 = now_us();
    std::vector<float> logits(static_cast<size_t>(T) * static_cast<size_t>(C), 0.0f);
    // The frames in blocks of at least k_rows_per_part, one product and log-softmax per block, over the
    // threads.
    constexpr int k_rows_per_part = 64;
    const int threads = default_n_threads(n_threads);
    const int parts = std::max(1, std::min(threads, T / k_rows_per_part));
    parallel_for_all(parts, threads, [&](int part) {
        const int t0 = static_cast<int>(static_cast<int64_t>(T) * part / parts);
        const int t1 = static_cast<int>(static_cast<int64_t>(T) * (part + 1) / parts);
        float *rows = logits.data() + static_cast<size_t>(t0) * C;
        const float *x = enc + static_cast<size_t>(t0) * D;
        if (ops::packed_sgemm_available()) {
            const ops::WeightColumns head{reinterpret_cast<const char *>(w.ctc_w.data()),
                                          static_cast<size_t>(D) * sizeof(float), 1, false};
            ops::packed_sgemm(x, D, 0, head, rows, C, t1 - t0, C, D, false);
        } else {
            platform::sgemm_a_bt(t1 - t0, C, D, x, D, w.ctc_w.data(), D, rows, C);
        }
        for (int t = t0; t < t1; ++t) {
            float *row = logits.data() + static_cast<size_t>(t) * C;
            for (int c = 0; c < C; ++c)
                row[c] += w.ctc_b[static_cast<size_t>(c)];
        }
        ctc::log_softmax_rows(rows, t1 - t0, C);
        return true;
    });
    const double proj_ms = ms_since(t0);

    ctc::GreedyOptions options;
    options.blank = w.ctc_blank;
    options.rows_log_softmaxed = true;
    std::vector<ctc::Emission> emitted;
    ctc::greedy_collapse(logits.data(), T, C, options, emitted);
    if (debug::enabled()) {
        const int64_t first[1] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logits.data(), C, first, 1, "decoder.ctc.logprobs.0");
        const int64_t all[2] = {T, C};
        debug::dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), all, 2,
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
