// Repetition guard: the step-wise stop and the trim at the budget stop on a table of token lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "repetition.h"
#include "support/log_capture.h"

namespace {

using Tokens = std::vector<int32_t>;

// Consecutive values, so no token occurs twice and the list has no period of its own. text(3)
// gives 1000, 1001, 1002. Cases that put text in front of a run use other values for the block, so
// the run cannot stretch back into the prefix.
Tokens text(int n, int base = 1000) {
    Tokens t;
    for (int i = 0; i < n; ++i)
        t.push_back(base + i);
    return t;
}

Tokens repeat(const Tokens &block, int copies) {
    Tokens t;
    for (int c = 0; c < copies; ++c)
        t.insert(t.end(), block.begin(), block.end());
    return t;
}

Tokens cat(Tokens a, const Tokens &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The list must not be empty, since erasing begin() of an empty vector is undefined. Applied to 22
// copies of a triple it leaves 65 tokens: two leftover tokens, then 21 whole copies.
Tokens drop_front(Tokens t) {
    t.erase(t.begin());
    return t;
}

struct StepCase {
    const char *name;
    Tokens input;
    // When false, expect equals input, block is not read, and the log must stay empty.
    bool fires;
    int block;     // block length in the message
    Tokens expect; // list after the call
};

// Neighbouring cases bracket each limit. For blocks of one, two and three tokens the whole copies
// must cover 64 tokens: 64 copies, 32 copies, or 22 copies (66 tokens, as 21 copies give only 63).
// Longer blocks are held to more: 16 tokens fire at 8 copies but not at 7, although 7 copies are
// already 112 tokens, and 128 tokens fire at 4 copies but not at 3.
std::vector<StepCase> step_cases() {
    const Tokens ab = {7, 8};
    const Tokens abc = {1, 2, 3};
    const Tokens b16 = text(16, 50);
    const Tokens b128 = text(128, 300);
    return {
        {"empty", {}, false, 0, {}},
        {"one_token_63_copies", repeat({5}, 63), false, 0, repeat({5}, 63)},
        {"one_token_64_copies", repeat({5}, 64), true, 1, {5}},
        {"one_token_after_text", cat(text(10), repeat({5}, 70)), true, 1, cat(text(10), {5})},
        {"pair_32_copies_after_text", cat(text(5), repeat(ab, 32)), true, 2, cat(text(5), ab)},
        {"pair_31_copies", cat(text(5), repeat(ab, 31)), false, 0, cat(text(5), repeat(ab, 31))},
        // Period 2 is also period 4: the smaller block wins.
        {"period2_also_period4", cat(text(3), repeat({1, 2, 1, 2}, 20)), true, 2, cat(text(3), {1, 2})},
        {"triple_65_tokens", cat({9, 9}, drop_front(repeat(abc, 22))), false, 0,
         cat({9, 9}, drop_front(repeat(abc, 22)))},
        {"triple_66_tokens", repeat(abc, 22), true, 3, abc},
        {"block16_7_copies", cat(text(4), repeat(b16, 7)), false, 0, cat(text(4), repeat(b16, 7))},
        {"block16_8_copies", cat(text(4), repeat(b16, 8)), true, 16, cat(text(4), b16)},
        {"block128_4_copies", repeat(b128, 4), true, 128, b128},
        {"block128_3_copies", repeat(b128, 3), false, 0, repeat(b128, 3)},
        {"no_repeat", text(600), false, 0, text(600)},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StepCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class StopOnRepetition : public testing::TestWithParam<StepCase> {};

TEST_P(StopOnRepetition, CutsToOneCopy) {
    const StepCase &c = GetParam();
    velora_test::LogCapture log;
    // The guard edits the list in place and the parameter is const, so it works on a copy.
    Tokens t = c.input;
    EXPECT_EQ(velora::stop_on_repetition(t, "dec", VELORA_LOG_WARNING), c.fires);
    EXPECT_EQ(t, c.expect);
    if (c.fires) {
        // The kept count covers the whole list, not just the block: pair_32_copies_after_text
        // keeps 5 text tokens and one pair, so the message says 7.
        const std::string msg = "dec: output began repeating a " + std::to_string(c.block) +
                                "-token block; decode stopped with the repeats dropped (" +
                                std::to_string(c.expect.size()) + " tokens kept). The transcript may be incomplete.";
        EXPECT_TRUE(log.has(VELORA_LOG_WARNING, msg)) << msg;
    } else {
        EXPECT_TRUE(log.lines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopOnRepetition, testing::ValuesIn(step_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct TrimCase {
    const char *name;
    Tokens input;
    // Always whole copies, all but one: 3 copies of an 11-token block drop 2 * 11 = 22.
    int dropped; // 0 = nothing cut, no message
    int block;
    Tokens expect;
};

// This trim cuts sooner than the step-wise stop. A run of 32 or 33 tokens is cut (32 single
// tokens, 3 copies of 11), while 31 single tokens or 3 copies of 10 stay. A block of 256 tokens is
// still recognised, and one of 257 is left alone even at 4 copies.
std::vector<TrimCase> trim_cases() {
    const Tokens b10 = text(10, 10);
    const Tokens b11 = text(11, 40);
    const Tokens b256 = text(256, 500);
    return {
        {"empty", {}, 0, 0, {}},
        {"one_token_31", repeat({4}, 31), 0, 0, repeat({4}, 31)},
        {"one_token_32", cat(text(3), repeat({4}, 32)), 31, 1, cat(text(3), {4})},
        {"block10_4_copies", repeat(b10, 4), 30, 10, b10},
        {"block10_3_copies", cat(text(2), repeat(b10, 3)), 0, 0, cat(text(2), repeat(b10, 3))},
        {"block11_3_copies", cat(text(2), repeat(b11, 3)), 22, 11, cat(text(2), b11)},
        {"block256_3_copies", repeat(b256, 3), 512, 256, b256},
        {"block257_never", repeat(text(257), 4), 0, 0, repeat(text(257), 4)},
    };
}

void PrintTo(const TrimCase &c, std::ostream *os) { *os << c.name; }

class TrimAtBudget : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimAtBudget, DropsTheRepeats) {
    const TrimCase &c = GetParam();
    velora_test::LogCapture log;
    Tokens t = c.input;
    // Nothing is returned, so the list and the log line are the only evidence of a cut.
    velora::trim_repetition_at_budget_stop(t, "batched decode", VELORA_LOG_INFO);
    EXPECT_EQ(t, c.expect);
    if (c.dropped > 0) {
        const std::string msg = "batched decode: dropped " + std::to_string(c.dropped) + " tokens of a repeating " +
                                std::to_string(c.block) + "-token block at the budget stop";
        EXPECT_TRUE(log.has(VELORA_LOG_INFO, msg)) << msg;
    } else {
        EXPECT_TRUE(log.lines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TrimAtBudget, testing::ValuesIn(trim_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The switch is read once per process, so it is checked in a freshly started child.
TEST(RepetitionGuardSwitch, DisabledBeforeFirstCallNeverCuts) {
    // The threadsafe style starts the test binary again for the child. A plain fork would inherit
    // a switch value that earlier tests had already made the process read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both lists would be cut with the guard on: 100 single tokens down to 1, and 5 copies of a
    // 10-token block from 50 down to 10. The child reports through its exit code, 0 only if
    // neither list changed and neither call fired. Its environment changes do not reach the parent
    // process.
    EXPECT_EXIT(
        {
            setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
            Tokens a = repeat({5}, 100);
            Tokens b = repeat(text(10), 5);
            const bool fired = velora::stop_on_repetition(a, "dec", VELORA_LOG_WARNING);
            velora::trim_repetition_at_budget_stop(b, "dec", VELORA_LOG_WARNING);
            unsetenv("VELORA_NO_REPETITION_GUARD");
            // Later changes of the variable have no effect.
            const bool fired_later = velora::stop_on_repetition(a, "dec", VELORA_LOG_WARNING);
            std::exit(!fired && !fired_later && a.size() == 100 && b.size() == 50 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
