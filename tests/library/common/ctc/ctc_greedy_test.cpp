// The greedy CTC collapse: repeats and blanks, suppressed classes, the confidence with and without
// the log-softmax, the collapse of classes chosen beforehand, and the vectorised row arithmetic against
// the plain formula in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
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

// collapse_choices over the classes greedy_collapse would choose emits what greedy_collapse does;
// an id outside the classes is no choice, as a frame with every class suppressed.
TEST(CtcGreedyCollapse, ChoicesMadeBeforehandCollapseAlike) {
    const int n = 5;
    struct Case {
        const char *name;
        std::vector<int> best;
        int blank;
        std::vector<int32_t> dropped;
    };
    const Case cases[] = {
        {"repeats and blanks", {1, 1, 0, 1, 2, 2, 0, 0}, 0, {}},
        {"a dropped class between equal ones", {1, 3, 3, 1, 4}, 0, {3}},
        {"no blank", {2, 2, 4, 4, 2}, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int T = static_cast<int>(c.best.size());
        std::vector<float> s = frames_of(c.best, n);
        ctc::GreedyOptions o;
        o.blank = c.blank;
        o.dropped = c.dropped;
        o.log_softmax = false;
        std::vector<ctc::Emission> want;
        ctc::greedy_collapse(s.data(), T, n, o, want);
        std::vector<int32_t> ids(c.best.begin(), c.best.end());
        std::vector<float> confidences;
        for (int t = 0; t < T; ++t)
            confidences.push_back(0.5f + 0.01f * static_cast<float>(t));
        std::vector<ctc::Emission> got;
        ctc::collapse_choices(ids.data(), confidences.data(), T, n, o, got);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].token, want[i].token);
            EXPECT_EQ(got[i].frame, want[i].frame);
            EXPECT_EQ(got[i].confidence, confidences[static_cast<size_t>(got[i].frame)]);
        }
    }
    // Ids outside [0, n) choose nothing: the class after one is emitted even when it repeats.
    const int32_t ids[] = {2, -1, 2, 7, 2};
    std::vector<ctc::Emission> out;
    ctc::GreedyOptions o;
    o.blank = 0;
    ctc::collapse_choices(ids, nullptr, 5, n, o, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].frame, 2);
    EXPECT_EQ(out[2].frame, 4);
    EXPECT_EQ(out[2].confidence, 1.0f);
}

constexpr float k_inf = std::numeric_limits<float>::infinity();
const float k_nan = std::numeric_limits<float>::quiet_NaN();

// The log-softmax as a plain loop: the largest value, the sum of std::exp in double precision.
std::vector<float> plain_log_softmax(std::vector<float> row) {
    float m = row[0];
    for (float v : row)
        m = std::max(m, v);
    double sum = 0.0;
    for (float v : row)
        sum += std::exp(static_cast<double>(v - m));
    const float lse = m + static_cast<float>(std::log(sum));
    for (float &v : row)
        v -= lse;
    return row;
}

// The first of the largest values as the comparisons take them (a NaN in front stays chosen).
int plain_first_max(const std::vector<float> &row) {
    int best = 0;
    for (size_t c = 1; c < row.size(); ++c)
        if (row[c] > row[static_cast<size_t>(best)]) best = static_cast<int>(c);
    return best;
}

bool same_or_both_nan(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct Row {
    std::string name;
    std::vector<float> values;
};

// Rows at and across the vector width: ties, values whose log-probabilities round together, -inf,
// large values, the rows of no finite maximum (+inf, NaN, all -inf) and a vocabulary-sized row.
std::vector<Row> row_table() {
    std::vector<Row> rows = {
        {"ties at the largest value", {1.0f, 3.0f, 0.0f, 3.0f, -2.0f}},
        {"-inf classes", {-k_inf, 2.0f, -k_inf, 1.0f}},
        {"large values", {3e4f, -3e4f, 3e4f - 50.0f, 0.0f, 88.0f, -88.0f}},
        {"+inf", {1.0f, k_inf, 2.0f}},
        {"NaN in front", {k_nan, 1.0f, 2.0f}},
        {"NaN behind", {1.0f, k_nan, 2.0f}},
        {"all -inf", {-k_inf, -k_inf, -k_inf}},
        {"one class", {5.0f}},
    };
    // Two values 2e-8 apart next to 37 of -1: their log-probabilities (about -2.7) round to one value.
    Row close{"values that round together", std::vector<float>(39, -1.0f)};
    close.values[17] = 1e-8f;
    close.values[33] = 3e-8f;
    rows.push_back(close);
    for (int n : {16, 17, 33}) {
        Row r{"the largest value last of " + std::to_string(n), std::vector<float>(static_cast<size_t>(n), -1.0f)};
        r.values.back() = 4.0f;
        rows.push_back(r);
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    Row wide{"1025 classes with a tie", std::vector<float>(1025)};
    for (float &v : wide.values)
        v = u(rng);
    wide.values[700] = wide.values[1000] = 9.0f;
    wide.values[12] = -k_inf;
    rows.push_back(wide);
    return rows;
}

TEST(CtcGreedyRows, LogSoftmaxMatchesThePlainFormula) {
    for (const Row &r : row_table()) {
        SCOPED_TRACE(r.name);
        const int n = static_cast<int>(r.values.size());
        const std::vector<float> want = plain_log_softmax(r.values);
        std::vector<float> got = r.values;
        ctc::log_softmax_rows(got.data(), 1, n);
        for (int c = 0; c < n; ++c) {
            const float w = want[static_cast<size_t>(c)], g = got[static_cast<size_t>(c)];
            if (std::isfinite(w))
                EXPECT_NEAR(g, w, 2.5e-7 * (1.0f + std::fabs(w) + std::fabs(r.values[static_cast<size_t>(c)]))) << c;
            else
                EXPECT_TRUE(same_or_both_nan(g, w)) << c << ": " << g << " against " << w;
        }
    }
}

// log_softmax_choice leaves the row and chooses what greedy_collapse chooses in the log-softmaxed row,
// with that row's value; without the log-softmax the collapse takes the first largest raw value with
// the softmax probability as its confidence.
TEST(CtcGreedyRows, ChoicesMatchThePlainRows) {
    for (const Row &r : row_table()) {
        SCOPED_TRACE(r.name);
        const int n = static_cast<int>(r.values.size());
        std::vector<float> in_place = r.values;
        ctc::log_softmax_rows(in_place.data(), 1, n);
        const std::vector<float> untouched = r.values;
        const ctc::LogSoftmaxChoice choice = ctc::log_softmax_choice(r.values.data(), n);
        const int want = plain_first_max(in_place);
        EXPECT_EQ(choice.id, want);
        EXPECT_TRUE(same_or_both_nan(choice.log_prob, in_place[static_cast<size_t>(want)])) << choice.log_prob;
        for (int c = 0; c < n; ++c)
            EXPECT_TRUE(same_or_both_nan(r.values[static_cast<size_t>(c)], untouched[static_cast<size_t>(c)]));

        std::vector<float> raw = r.values;
        ctc::GreedyOptions o;
        o.log_softmax = false;
        std::vector<ctc::Emission> out;
        ctc::greedy_collapse(raw.data(), 1, n, o, out);
        ASSERT_EQ(out.size(), 1u);
        const int best = plain_first_max(r.values);
        EXPECT_EQ(out[0].token, best);
        double sum = 0.0;
        for (float v : r.values)
            sum += std::exp(static_cast<double>(v - r.values[static_cast<size_t>(best)]));
        const float p = static_cast<float>(1.0 / sum);
        if (std::isfinite(p))
            EXPECT_NEAR(out[0].confidence, p, 1e-6 * p);
        else
            EXPECT_TRUE(same_or_both_nan(out[0].confidence, p)) << out[0].confidence;
    }
    // The values that round together: the log-softmaxed row ties them, the raw row does not.
    const Row close = row_table()[8];
    ASSERT_EQ(close.name, "values that round together");
    EXPECT_EQ(ctc::log_softmax_choice(close.values.data(), 39).id, 17);
    EXPECT_EQ(plain_first_max(close.values), 33);
}

} // namespace
