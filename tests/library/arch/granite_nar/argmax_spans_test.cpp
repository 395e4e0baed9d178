// The arg-max spans: they cover the rows once and in order, one span below 64 rows, else every span
// 64 rows or more (the sgemm operation takes each) and under twice that (one span's logits, not all
// of them, sit in the compute buffer).
#include <gtest/gtest.h>

#include "arch/granite_nar/graphs.h"

namespace {

namespace gn = velora::granite_nar;

TEST(GraniteNarArgmaxSpans, CoverTheRowsInSpansOfAtLeast64) {
    for (int32_t n : {1, 3, 63, 64, 127, 128, 150, 750, 1000}) {
        SCOPED_TRACE(n);
        const std::vector<gn::RowSpan> spans = gn::argmax_spans(n);
        ASSERT_FALSE(spans.empty());
        int32_t next = 0;
        for (const gn::RowSpan &s : spans) {
            EXPECT_EQ(s.first, next);
            if (n >= gn::k_argmax_chunk) {
                EXPECT_GE(s.n, gn::k_argmax_chunk);
            }
            EXPECT_LT(s.n, 2 * gn::k_argmax_chunk);
            next += s.n;
        }
        EXPECT_EQ(next, n);
        EXPECT_EQ(spans.size(), static_cast<size_t>(n < 64 ? 1 : n / 64));
    }
}

} // namespace
