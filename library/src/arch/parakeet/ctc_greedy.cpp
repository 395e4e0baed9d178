// Greedy CTC decoding: one matrix product for every frame's class logits, a log-softmax per frame and
// the collapse of repeats and blanks.
#include <cmath>

#include "arch/parakeet/host_decoder.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"
#include "platform/blas.h"

namespace velora {
namespace parakeet {

// Tokens are appended to out, which is not cleared here, so earlier entries remain and count in
// the logged total.
velora_status decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                std::vector<TdtToken> &out) {
    (void)n_threads;
    if (enc == nullptr || T <= 0 || D <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    // D is also the row stride of ctc_w in the product below, so another width would read the
    // weights misaligned.
    if (D != w.ctc_d_enc) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", D, w.ctc_d_enc);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int C = w.ctc_n_classes;
    const int64_t t0 = now_us();
    std::vector<float> logits(static_cast<size_t>(T) * static_cast<size_t>(C), 0.0f);
    // Multiplies enc (T by D) by the transpose of ctc_w (C by D), giving one row of C logits per
    // frame.
    platform::sgemm_a_bt(T, C, D, enc, D, w.ctc_w.data(), D, logits.data(), C);
    for (int t = 0; t < T; ++t) {
        float *row = logits.data() + static_cast<size_t>(t) * C;
        for (int c = 0; c < C; ++c)
            row[c] += w.ctc_b[static_cast<size_t>(c)];
    }
    const double proj_ms = ms_since(t0);

    for (int t = 0; t < T; ++t) {
        float *row = logits.data() + static_cast<size_t>(t) * C;
        // Subtracting the maximum keeps each exponent at 0 or below, so exp cannot overflow.
        // Logits 1000 and 999 give s = 1.368 and lse = 1000.313, hence log-probabilities of about
        // -0.313 and -1.313.
        float m = row[0];
        for (int c = 1; c < C; ++c)
            m = std::max(m, row[c]);
        double s = 0.0;
        for (int c = 0; c < C; ++c)
            s += std::exp(static_cast<double>(row[c] - m));
        const float lse = m + static_cast<float>(std::log(s));
        for (int c = 0; c < C; ++c)
            row[c] -= lse;
    }
    if (debug::enabled()) {
        const int64_t first[1] = {C};
        debug::dump_host_f32("dec.ctc.logprobs.0", logits.data(), C, first, 1, "decoder.ctc.logprobs.0");
        const int64_t all[2] = {T, C};
        debug::dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), all, 2,
                             "decoder.ctc.logprobs");
    }

    int prev = -1;
    for (int t = 0; t < T; ++t) {
        const float *row = logits.data() + static_cast<size_t>(t) * C;
        const int h = C < 2 ? 0 : argmax_first(row, C);
        // prev also takes blanks, so a blank separates repeats: classes 7, 7, blank, 7 emit 7 at
        // frames 0 and 3. The stored probability is that of the run's first frame.
        if (h != prev && h != w.ctc_blank) out.push_back({h, std::exp(row[h]), t, 1});
        prev = h;
    }
    log_msg(VELORA_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
            static_cast<int>(out.size()));
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora
