/*
 * Runs a batch one utterance at a time through the session's single current result, collecting
 * each outcome in result_sets.
 */
#include "common/session/batch_each.h"

#include <utility>

namespace velora {

velora_status run_each_utterance(velora_session &s, const float *const *pcm, const int *n_samples, int count,
                                 const BatchItemFn &fn) {
    for (int i = 0; i < count; ++i) {
        // Sets already pushed stay in place when this returns early.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            velora_session::ResultSet empty;
            empty.status = VELORA_ERR_INVALID_ARGUMENT;
            s.result_sets.push_back(std::move(empty));
            continue;
        }
        // Keeps the previous utterance's output out of this capture.
        s.clear_result();
        const velora_status st = fn(pcm[i], n_samples[i]);
        s.result_sets.push_back(s.capture_result(st));
    }
    return VELORA_OK;
}

} // namespace velora
