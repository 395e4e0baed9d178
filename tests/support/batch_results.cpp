#include "support/batch_results.h"

#include <gtest/gtest.h>

namespace velora_test {

void expect_same_result(const velora_session::ResultSet &batch, const velora_session::ResultSet &single, size_t index) {
    EXPECT_EQ(batch.status, single.status) << index;
    EXPECT_EQ(batch.raw_text, single.raw_text) << index;
    EXPECT_EQ(batch.full_text, single.full_text) << index;
    ASSERT_EQ(batch.segments.size(), 1u) << index;
    EXPECT_EQ(batch.segments[0].t1_ms, single.segments.at(0).t1_ms) << index;
}

} // namespace velora_test
