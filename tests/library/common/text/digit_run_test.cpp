// The checked digit scanner of model-output tags: the run's end, its value, and a run too long for
// its bound read as not fitting (the caller keeps it as text).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/text/digit_run.h"

namespace {

using velora::text::scan_digit_run;

TEST(DigitRun, ValuesEndsAndOverflow) {
    struct Case {
        std::string text;
        size_t pos;
        int64_t max;
        size_t end;
        bool fits;
        int64_t value;
    };
    const Case cases[] = {
        {"[T:45]", 3, INT64_MAX, 5, true, 45},
        {"007]", 0, INT64_MAX, 3, true, 7},
        {"abc", 0, INT64_MAX, 0, false, 0},
        {"", 0, INT64_MAX, 0, false, 0},
        {"x12", 3, INT64_MAX, 3, false, 0},
        {"9223372036854775807]", 0, INT64_MAX, 19, true, INT64_MAX},
        {"9223372036854775808]", 0, INT64_MAX, 19, false, 0},
        {"99999999999999999999999]", 0, INT64_MAX, 23, false, 0},
        {"2147483647]", 0, 2147483647, 10, true, 2147483647},
        {"2147483648]", 0, 2147483647, 10, false, 0},
    };
    for (const Case &c : cases) {
        const auto r = scan_digit_run(c.text, c.pos, c.max);
        EXPECT_EQ(r.end, c.end) << c.text;
        EXPECT_EQ(r.fits, c.fits) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
    }
}

} // namespace
