/*
 * Turns owned clips into the pointer and count arrays of a batch hook, runs the hook, and checks
 * the result sets it leaves in the session.
 */
#include "support/batch_results.h"

#include <gtest/gtest.h>

namespace velora_test {

std::vector<velora_session::ResultSet> run_batch_hook(velora_session &s, BatchHook hook,
                                                      const std::vector<std::vector<float>> &clips,
                                                      const std::vector<bool> &null, const velora_run_params *p,
                                                      velora_status &st) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (size_t i = 0; i < clips.size(); ++i) {
        // The null vector may be shorter than clips: inputs past its end keep their data, so an
        // empty one marks nothing.
        ptrs.push_back(i < null.size() && null[i] ? nullptr : clips[i].data());
        counts.push_back(static_cast<int>(clips[i].size()));
    }
    // Cleared so that nothing returned below is left over from an earlier run, even when the hook
    // fails early.
    s.result_sets.clear();
    s.truncated = false;
    st = hook(&s, ptrs.data(), counts.data(), static_cast<int>(clips.size()), p);
    return s.result_sets;
}

void expect_same_result(const velora_session::ResultSet &batch, const velora_session::ResultSet &single, size_t index) {
    EXPECT_EQ(batch.status, single.status) << index;
    EXPECT_EQ(batch.raw_text, single.raw_text) << index;
    EXPECT_EQ(batch.full_text, single.full_text) << index;
    // Fatal, because segments[0] is read next; the single run's at(0) throws if it has no segment.
    ASSERT_EQ(batch.segments.size(), 1u) << index;
    EXPECT_EQ(batch.segments[0].t1_ms, single.segments.at(0).t1_ms) << index;
}

void expect_null_input_refused(velora_status st, const std::vector<velora_session::ResultSet> &sets, size_t n,
                               size_t null_index, const std::string &text) {
    ASSERT_EQ(st, VELORA_OK);
    // Fatal, so that the loop stays within sets.
    ASSERT_EQ(sets.size(), n);
    for (size_t i = 0; i < n; ++i) {
        if (i == null_index) {
            EXPECT_EQ(sets[i].status, VELORA_ERR_INVALID_ARGUMENT) << i;
            EXPECT_FALSE(sets[i].result_valid) << i;
        } else {
            EXPECT_EQ(sets[i].status, VELORA_OK) << i;
            EXPECT_EQ(sets[i].full_text, text) << i;
        }
    }
}

} // namespace velora_test
