// The top-k selection: the set it picks is always a top k, the two algorithms are chosen by size
// (n >= 64 k: heap partial sort), NaN ranks first, and which of several equal values are kept
// follows the standard-library algorithms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/topk.h"
#include "fixtures/gguf_fixture.h"

namespace {

using velora::nemotron3_diar::aten_topk_indices;

constexpr double k_neg_inf = -std::numeric_limits<double>::infinity();

// Every picked value is at least every value left out, and no index repeats.
void expect_a_top_k(const std::vector<double> &v, const std::vector<int64_t> &picked, int64_t k) {
    ASSERT_EQ(static_cast<int64_t>(picked.size()), k);
    std::set<int64_t> chosen(picked.begin(), picked.end());
    ASSERT_EQ(chosen.size(), picked.size());
    double lowest = std::numeric_limits<double>::infinity();
    for (int64_t i : picked)
        lowest = std::min(lowest, v[static_cast<size_t>(i)]);
    for (int64_t i = 0; i < static_cast<int64_t>(v.size()); ++i)
        if (chosen.count(i) == 0) {
            EXPECT_LE(v[static_cast<size_t>(i)], lowest) << i;
        }
}

TEST(Nemotron3Topk, PicksATopKOnBothPaths) {
    struct Case {
        size_t n;
        int64_t k;
    };
    // 300 and 48 take nth_element, 4000 and 48 the partial sort; small and edge sizes around both.
    const Case cases[] = {{300, 48}, {4000, 48}, {3072, 48}, {3071, 48}, {7, 3}, {8, 8}, {2, 1}, {3, 2}, {1000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        // Coarse values so that ties are common, and a run of -inf.
        std::vector<float> r = velora_test::uniform_values(c.n, static_cast<uint32_t>(c.n), 0.0f, 6.0f);
        std::vector<double> v(c.n);
        for (size_t i = 0; i < c.n; ++i)
            v[i] = i % 5 == 0 ? k_neg_inf : std::floor(r[i]);
        expect_a_top_k(v, aten_topk_indices(v, c.k), c.k);
    }
}

TEST(Nemotron3Topk, NanRanksFirstAndKIsClamped) {
    const std::vector<double> v = {1.0, std::nan(""), 3.0, 2.0};
    const std::vector<int64_t> top = aten_topk_indices(v, 2);
    EXPECT_EQ(std::set<int64_t>(top.begin(), top.end()), (std::set<int64_t>{1, 2}));
    EXPECT_TRUE(aten_topk_indices(v, 0).empty());
    EXPECT_TRUE(aten_topk_indices({}, 3).empty());
    EXPECT_EQ(aten_topk_indices(v, 9).size(), 4u);
}

// Ties decided by the algorithms: a small range is selection-sorted (the first of equal values stays
// first), an all-equal range is left as it is by nth_element, and the heap keeps its first k.
TEST(Nemotron3Topk, TieOrderOfTheStandardAlgorithms) {
    struct Case {
        std::vector<double> values;
        int64_t k;
        std::vector<int64_t> want; // in the resulting order
    };
    const std::vector<double> equal8(8, 1.0), equal128(128, 0.5);
    const Case cases[] = {
        {{2.0, 2.0, 2.0, 2.0, 2.0}, 2, {0, 1}},
        {{1.0, 3.0, 3.0, 1.0, 3.0}, 2, {1, 2}},
        {equal8, 3, {0, 1, 2}},
        {equal128, 2, {0, 1}},
        {{k_neg_inf, k_neg_inf, 5.0}, 2, {2, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.values.size());
        EXPECT_EQ(aten_topk_indices(c.values, c.k), c.want);
    }
}

} // namespace

namespace {

// The golden file written by tools/reference/nemotron3_diar/topk_oracle.cpp with the LLVM standard
// library: each line n, k, the n values and the k indices its algorithms select, in their order.
TEST(Nemotron3Topk, SameSelectionAsTheStandardLibraryOracle) {
    std::ifstream in(std::string(VELORA_TESTS_SOURCE_DIR) + "/reference/nemotron3_diar/topk_golden.txt");
    if (!in) GTEST_SKIP() << "no golden file: build tools/reference/nemotron3_diar/topk_oracle.cpp with libc++";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        size_t n = 0;
        int64_t k = 0;
        s >> n >> k;
        std::vector<double> v(n);
        for (double &x : v) {
            std::string t;
            s >> t;
            x = t == "-inf" ? k_neg_inf : std::stod(t);
        }
        std::vector<int64_t> want(static_cast<size_t>(k));
        for (int64_t &i : want)
            s >> i;
        ASSERT_TRUE(static_cast<bool>(s)) << line.substr(0, 40);
        const std::vector<int64_t> got = aten_topk_indices(v, k);
        // Both callers use the set; the order is compared too where the selection path leaves it.
        EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), std::set<int64_t>(want.begin(), want.end()))
            << "n " << n << " k " << k;
        if (k * 64 > static_cast<int64_t>(n)) {
            EXPECT_EQ(got, want) << "n " << n << " k " << k;
        }
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

} // namespace
