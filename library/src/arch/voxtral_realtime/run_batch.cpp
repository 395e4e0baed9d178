// The batch hook: recordings one after the other through the offline run, one result set each.
#include "arch/voxtral_realtime/run_parts.h"
#include "debug_dump.h"

namespace velora {
namespace voxtral_realtime {

velora_status run_batch_serial(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n < 0) return VELORA_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < n; ++i) {
        if (base->abort_requested()) return VELORA_ERR_ABORTED;
        base->clear_result();
        velora_status st = VELORA_ERR_INVALID_ARGUMENT;
        if (pcm[i] != nullptr && n_samples[i] > 0) st = run(base, pcm[i], n_samples[i], params);
        if (st == VELORA_OK) {
            base->result_sets.push_back(base->capture_result(0));
        } else {
            velora_session::ResultSet empty;
            empty.status = st;
            base->result_sets.push_back(empty);
        }
    }
    base->clear_result();
    return VELORA_OK;
}

velora_status run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params) {
    if (base == nullptr || base->model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const auto &m = static_cast<const Model &>(*base->model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    return run_batch_serial(base, pcm, n_samples, n, params);
}

} // namespace voxtral_realtime
} // namespace velora
