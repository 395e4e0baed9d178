// The greedy CTC collapse: repeats and blanks, suppressed classes, and the confidence with and without
// the log-softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/ctc/ctc_greedy.h"

namespace {

namespace ctc = velora::ctc;

// T rows of n scores: each frame's best class scores 2, everything else 0.
std::vector<float> frames_of(const std::vector<int> &best, int n) {
    std::vector<float> s(best.size() * static_cast<size_t>(n), 0.0f);
    for (size_t t = 0; t < best.size(); ++t)
        s[t * static_cast<size_t>(n) + static_cast<size_t>(best[t])] = 2.0f;
    return s;
}

struct CollapseCase {
    const char *name;
    std::vector<int> best;
    int blank;
    std::vector<int32_t> suppressed;
    std::vector<int> tokens;
    std::vector<int> frames;
};

TEST(CtcGreedyCollapse, RepeatsBlanksAndSuppressedClasses) {
    const int n = 4;
    const std::vector<CollapseCase> cases = {
        {"repeats merge, a blank splits them", {1, 1, 3, 1, 2, 2}, 3, {}, {1, 1, 2}, {0, 3, 4}},
        {"only blanks", {3, 3, 3}, 3, {}, {}, {}},
        {"no blank class", {0, 0, 2}, -1, {}, {0, 2}, {0, 2}},
        // A suppressed best class gives way to the lowest of the equal rest (class 0 of zeros).
        {"suppressed class falls to the lowest id", {2, 2, 1}, 3, {2}, {0, 1}, {0, 2}},
        {"ids outside the classes are ignored", {1, 2}, 3, {-1, 9}, {1, 2}, {0, 1}},
    };
    for (const CollapseCase &c : cases) {
        std::vector<float> s = frames_of(c.best, n);
        ctc::GreedyOptions o;
        o.blank = c.blank;
        o.suppressed = c.suppressed;
        std::vector<ctc::Emission> out;
        ctc::greedy_collapse(s.data(), static_cast<int>(c.best.size()), n, o, out);
        ASSERT_EQ(out.size(), c.tokens.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].token, c.tokens[i]) << c.name;
            EXPECT_EQ(out[i].frame, c.frames[i]) << c.name;
        }
    }
}

// A dropped class is still chosen: it collapses its own repeats and ends the run of the class before
// it, but is never emitted (where a suppressed one would give way to another class).
TEST(CtcGreedyCollapse, DroppedClassesCollapseButAreNotEmitted) {
    const int n = 5;
    struct Case {
        const char *name;
        std::vector<int> best;
        std::vector<int32_t> dropped;
        std::vector<int> tokens, frames;
    };
    const Case cases[] = {
        {"dropped between equal classes", {1, 2, 2, 1, 1}, {2}, {1, 1}, {0, 3}},
        {"dropped repeats", {2, 2, 3, 2}, {2}, {3}, {2}},
        {"a blank and a dropped class", {1, 0, 4, 1}, {4}, {1, 1}, {0, 3}},
        {"ids outside the classes are ignored", {1, 2}, {-3, 7}, {1, 2}, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> s = frames_of(c.best, n);
        ctc::GreedyOptions o;
        o.blank = 0;
        o.dropped = c.dropped;
        std::vector<ctc::Emission> out;
        ctc::greedy_collapse(s.data(), static_cast<int>(c.best.size()), n, o, out);
        std::vector<int> tokens, frames;
        for (const ctc::Emission &e : out) {
            tokens.push_back(e.token);
            frames.push_back(e.frame);
        }
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(CtcGreedyCollapse, ConfidenceIsTheChosenClassProbability) {
    const int n = 4;
    const float p = static_cast<float>(std::exp(2.0) / (std::exp(2.0) + 3.0));
    for (bool log_softmax : {true, false}) {
        std::vector<float> s = frames_of({1, 3, 2}, n);
        ctc::GreedyOptions o;
        o.blank = 3;
        o.log_softmax = log_softmax;
        std::vector<ctc::Emission> out;
        ctc::greedy_collapse(s.data(), 3, n, o, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_NEAR(out[0].confidence, p, 1e-6) << log_softmax;
        EXPECT_NEAR(out[1].confidence, p, 1e-6) << log_softmax;
        // The rows are log-probabilities after the in-place log-softmax, untouched without it.
        EXPECT_NEAR(s[1], log_softmax ? std::log(p) : 2.0f, 1e-6) << log_softmax;
    }
    std::vector<float> s = frames_of({1}, n);
    ctc::GreedyOptions o;
    o.confidences = false;
    std::vector<ctc::Emission> out;
    ctc::greedy_collapse(s.data(), 1, n, o, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].confidence, 1.0f);
}

} // namespace
