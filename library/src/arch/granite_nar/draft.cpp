/*
 * Turns per-window BPE ids into a draft, spreads a draft over slots for the decoder, and collapses
 * the decoder's ids into tokens. Both collapses go through ctc::collapse_ids, one with the blank
 * id as the dropped symbol, the other with the end id. The functions share no state and overwrite
 * their output list, so old contents do not matter.
 */
#include "arch/granite_nar/draft.h"

#include <algorithm>

#include "common/ctc/ctc_greedy.h"

namespace velora {
namespace granite_nar {

bool collapse_bpe_window_ids(const std::vector<int32_t> &ids, const std::vector<float> &masses, int32_t blank_id,
                             std::vector<int32_t> &draft) {
    draft.clear();
    if (ids.size() != masses.size()) return false;
    std::vector<int32_t> chosen(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        chosen[i] = masses[i] <= k_blank_mass ? blank_id : ids[i];
    ctc::collapse_ids(chosen.data(), chosen.size(), blank_id, draft);
    // Runs after the collapse, which has dropped the zeros, so class 1 becomes id 0 and nothing
    // falls below it.
    if (blank_id == 0)
        for (int32_t &d : draft)
            d -= 1;
    return true;
}

void add_insertion_slots(const std::vector<int32_t> &draft, int32_t fill_id, std::vector<int32_t> &slots) {
    const size_t n = draft.size();
    // Three draft ids give 8 entries (7 raised to the minimum), four give 9.
    slots.assign(std::max<size_t>(8, 2 * n + 1), fill_id);
    for (size_t i = 0; i < n; ++i)
        slots[2 * i + 1] = draft[i];
}

void collapse_drop_eos(const std::vector<int32_t> &ids, int32_t end_id, std::vector<int32_t> &out) {
    out.clear();
    ctc::collapse_ids(ids.data(), ids.size(), end_id, out);
}

void argmax_collapse_drop_eos(const float *logits, int32_t vocab, int32_t positions, int32_t end_id,
                              std::vector<int32_t> &out) {
    out.clear();
    if (logits == nullptr || positions < 1) return;
    std::vector<int32_t> ids(static_cast<size_t>(positions), 0);
    for (int32_t p = 0; p < positions && vocab >= 2; ++p) {
        const float *row = logits + static_cast<size_t>(p) * static_cast<size_t>(vocab);
        ids[static_cast<size_t>(p)] = static_cast<int32_t>(std::max_element(row, row + vocab) - row);
    }
    collapse_drop_eos(ids, end_id, out);
}

} // namespace granite_nar
} // namespace velora
