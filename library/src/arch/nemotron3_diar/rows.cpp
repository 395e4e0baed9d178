/*
 * Trims a stream's pending probability rows to the mel frames received and swaps them into the
 * caller's result.
 */
#include "arch/nemotron3_diar/rows.h"

#include <algorithm>

namespace velora {
namespace nemotron3_diar {

void hand_out_rows(Utterance &u, const Nemotron3DiarHParams &hp, DiarizeProbs &out) {
    const int64_t S = hp.max_speakers;
    std::vector<float> &pending = u.state.out_rows_pending;
    const int64_t have = S > 0 ? static_cast<int64_t>(pending.size()) / S : 0;
    // With 40 rows pending, 104 produced in total and 100 mel frames, 4 overshoot and 36 remain.
    const int64_t rows = std::max<int64_t>(0, have - std::max<int64_t>(0, u.state.out_rows_total - u.mel_frames));
    pending.resize(static_cast<size_t>(rows * S));
    out.probs.clear();
    out.probs.swap(pending);
    out.n_frames = static_cast<int32_t>(rows);
    out.n_speakers = hp.max_speakers;
    out.frame_ms = hp.frame_ms();
}

} // namespace nemotron3_diar
} // namespace velora
