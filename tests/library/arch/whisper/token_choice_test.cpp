// Token choice, timestamp rules and the compression-ratio check of whisper decoding.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "arch/whisper/compression.h"
#include "arch/whisper/timestamp_rules.h"
#include "arch/whisper/token_choice.h"

namespace {

using namespace velora::whisper;

constexpr float k_inf = std::numeric_limits<float>::infinity();

// Plain float64 log-softmax of one entry over the finite values.
double log_softmax(const std::vector<float> &l, size_t id) {
    double m = -1e300;
    for (float v : l)
        if (std::isfinite(v)) m = std::max(m, static_cast<double>(v));
    double s = 0.0;
    for (float v : l)
        if (std::isfinite(v)) s += std::exp(v - m);
    return l[id] - (m + std::log(s));
}

TEST(WhisperTokenChoice, ArgmaxTakesFirstMaximumAndItsLogSoftmax) {
    const std::vector<float> l = {0.5f, 2.0f, -k_inf, 2.0f, 1.0f};
    float lp = 0.0f;
    EXPECT_EQ(sample_argmax_and_logprob(l, lp), 1);
    EXPECT_NEAR(lp, log_softmax(l, 1), 1e-6);

    const std::vector<float> none(4, -k_inf);
    EXPECT_EQ(sample_argmax_and_logprob(none, lp), 0);
    EXPECT_EQ(lp, -k_inf);
    EXPECT_EQ(sample_argmax_and_logprob({}, lp), 0);
    EXPECT_EQ(lp, -k_inf);
}

// Vocabulary-sized rows, longer than the blocks the maximum and the log-partition are taken in, with
// the values a decoder row can hold: suppressed (-inf), ties, and the odd +inf or NaN, which the
// log-partition leaves out and the argmax treats as a plain scan does.
TEST(WhisperTokenChoice, ArgmaxAndLogSoftmaxOverAVocabularyRow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    const size_t n = 51865;
    struct Case {
        const char *what;
        std::vector<std::pair<size_t, float>> set; // entries over a random row
        int32_t want;                              // -1: the first maximum of the row
    };
    const Case cases[] = {
        {"random row", {}, -1},
        {"maximum in the unblocked tail", {{n - 2, 40.0f}}, static_cast<int32_t>(n - 2)},
        {"ties: the first wins", {{700, 40.0f}, {300, 40.0f}, {50000, 40.0f}}, 300},
        {"far below the maximum", {{9, 40.0f}, {10, -200.0f}}, 9},
        {"+inf wins, the partition leaves it out", {{1234, k_inf}, {5, 39.0f}}, 1234},
        {"NaN inside never wins", {{77, nan}, {78, 40.0f}}, 78},
        {"NaN at 0 wins, as in a scan", {{0, nan}, {78, 40.0f}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> l(n);
        for (size_t i = 0; i < n; ++i)
            l[i] = i % 11 == 3 ? -k_inf : normal(gen);
        for (const auto &[i, v] : c.set)
            l[i] = v;
        int32_t want = c.want;
        if (want < 0) {
            want = 0;
            for (size_t i = 1; i < n; ++i)
                if (l[i] > l[static_cast<size_t>(want)]) want = static_cast<int32_t>(i);
        }
        float lp = 0.0f;
        ASSERT_EQ(sample_argmax_and_logprob(l, lp), want);
        if (std::isfinite(l[static_cast<size_t>(want)])) {
            EXPECT_NEAR(lp, log_softmax(l, static_cast<size_t>(want)), 1e-5);
        }
        EXPECT_NEAR(logprob_of_token_hf(l, 78), log_softmax(l, 78), 1e-5);
    }
}

TEST(WhisperTokenChoice, SamplerEdgeRows) {
    std::mt19937 gen(3);
    std::vector<double> scratch;
    // Temperature 0 is greedy (first maximum); a single finite value is always drawn; no finite
    // value gives id 0.
    EXPECT_EQ(sample_from_logits({1.0f, 3.0f, 3.0f}, 0.0f, gen, &scratch), 1);
    EXPECT_EQ(sample_from_logits({-k_inf, -k_inf, 0.25f, -k_inf}, 0.7f, gen, &scratch), 2);
    EXPECT_EQ(sample_from_logits({-k_inf, -k_inf, -k_inf}, 0.7f, gen, &scratch), 0);
    EXPECT_EQ(sample_from_logits({-k_inf, 5.0f}, 1.0f, gen, nullptr), 1);
}

// The draw follows softmax(logits / t): with a logit gap of log 3 the second token comes three times
// as often at t = 1 and nine times as often at t = 0.5. A suppressed token is never drawn.
TEST(WhisperTokenChoice, SamplerFollowsTheTemperatureScaledDistribution) {
    const std::vector<float> l = {0.0f, std::log(3.0f), -k_inf};
    struct Case {
        float t;
        double expected_share_of_1;
    } cases[] = {{1.0f, 0.75}, {0.5f, 0.9}};
    for (const Case &c : cases) {
        std::mt19937 gen(11);
        std::vector<double> scratch(8, 123.0); // larger than needed and dirty: must not matter
        int counts[3] = {0, 0, 0};
        const int n = 20000;
        for (int i = 0; i < n; ++i)
            ++counts[sample_from_logits(l, c.t, gen, &scratch)];
        EXPECT_EQ(counts[2], 0);
        EXPECT_NEAR(static_cast<double>(counts[1]) / n, c.expected_share_of_1, 0.015) << "t=" << c.t;
    }
}

TEST(WhisperTokenChoice, SamplerIsReproducibleForOneSeedAndUsesTwoOutputsPerDraw) {
    const std::vector<float> l = {0.1f, 0.2f, 0.3f, 0.0f, 0.25f};
    std::mt19937 a(42), b(42);
    std::vector<double> scratch;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(sample_from_logits(l, 0.8f, a, &scratch), sample_from_logits(l, 0.8f, b, nullptr));
    std::mt19937 c(42);
    c.discard(100);
    EXPECT_EQ(a(), c());
}

// The log-probability of a chosen token is the log-softmax of the row as it stands, whatever
// temperature the sampler used: fallback attempts are judged on the same scale as greedy ones.
TEST(WhisperTokenChoice, LogprobIsTheRawRowLogSoftmax) {
    const std::vector<float> l = {1.0f, 4.0f, -k_inf, 2.5f, 0.0f};
    for (int32_t id : {0, 1, 3, 4})
        EXPECT_NEAR(logprob_of_token_hf(l, id), log_softmax(l, id), 1e-6) << id;
    EXPECT_EQ(logprob_of_token_hf(l, 2), -k_inf);
    EXPECT_EQ(logprob_of_token_hf(l, 5), -k_inf);
    EXPECT_EQ(logprob_of_token_hf(l, -1), -k_inf);
    float greedy = 0.0f;
    sample_argmax_and_logprob(l, greedy);
    EXPECT_FLOAT_EQ(logprob_of_token_hf(l, 1), greedy);
}

// ---- timestamp rules -------------------------------------------------------------------------------

// A small vocabulary: text 0..9, eot 10, no_ts 11, timestamps 12..19.
constexpr int32_t V = 20, EOT = 10, NO_TS = 11, TS = 12;

std::vector<float> flat_row(float text = 1.0f, float ts = 1.0f) {
    std::vector<float> l(V, text);
    for (int32_t i = TS; i < V; ++i)
        l[i] = ts;
    l[EOT] = text;
    return l;
}

// Which ids are still allowed after the rules.
std::vector<int32_t> allowed(const std::vector<float> &l) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < static_cast<int32_t>(l.size()); ++i)
        if (l[i] != -k_inf) ids.push_back(i);
    return ids;
}

std::vector<int32_t> range(int32_t a, int32_t b) {
    std::vector<int32_t> v;
    for (int32_t i = a; i < b; ++i)
        v.push_back(i);
    return v;
}

std::vector<int32_t> join(std::vector<int32_t> a, const std::vector<int32_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WhisperTimestampRules, CaseTable) {
    struct Case {
        const char *name;
        std::vector<int32_t> tokens;
        int32_t max_initial;
        std::vector<float> row;
        std::vector<int32_t> expected;
    } cases[] = {
        // First token: a timestamp, no later than the initial limit.
        {"first token", {}, 2, flat_row(), range(TS, TS + 3)},
        {"first token unbounded", {}, -1, flat_row(), range(TS, V)},
        // After a text token: text, eot and timestamps later than the last one. Timestamps below
        // 12+3 are gone (the last was 12+2, so a new one must be larger).
        {"after text", {TS + 2, 5}, -1, flat_row(5.0f, 0.0f), join(range(0, NO_TS), range(TS + 3, V))},
        // A timestamp that follows text: no text; eot and the same or later timestamps.
        {"closing timestamp", {TS + 1, 5, TS + 4}, -1, flat_row(5.0f, 1.0f), join({EOT}, range(TS + 4, V))},
        // Two timestamps in a row: never a third.
        {"pair", {TS + 1, 5, TS + 4, TS + 4}, -1, flat_row(5.0f, 1.0f), range(0, NO_TS)},
        // A lone first timestamp counts as a pair (the opening one has no predecessor).
        {"lone timestamp", {TS}, -1, flat_row(5.0f, 1.0f), range(0, NO_TS)},
    };
    for (const Case &c : cases) {
        std::vector<float> l = c.row;
        apply_whisper_timestamp_rules(l, c.tokens, true, NO_TS, TS, V, EOT, c.max_initial);
        EXPECT_EQ(allowed(l), c.expected) << c.name;
    }
}

TEST(WhisperTimestampRules, TimestampMassAboveEveryTextTokenForcesATimestamp) {
    // The seven timestamps after the last one hold log(7) = 1.95 of mass, above the best text logit.
    std::vector<float> l = flat_row(0.0f, 0.0f);
    l[3] = 1.9f;
    apply_whisper_timestamp_rules(l, {TS, 3}, true, NO_TS, TS, V, EOT, -1);
    EXPECT_EQ(allowed(l), range(TS + 1, V));
    // With the best text logit above the mass the text stays.
    std::vector<float> m = flat_row(0.0f, 0.0f);
    m[3] = 2.0f;
    apply_whisper_timestamp_rules(m, {TS, 3}, true, NO_TS, TS, V, EOT, -1);
    EXPECT_EQ(allowed(m), join(range(0, NO_TS), range(TS + 1, V)));
}

TEST(WhisperTimestampRules, NothingWithoutTimestamps) {
    std::vector<float> l = flat_row();
    apply_whisper_timestamp_rules(l, {}, false, NO_TS, TS, V, EOT, 0);
    EXPECT_EQ(allowed(l), range(0, V));
}

TEST(WhisperTimestampRules, InitialIndexFromSeconds) {
    EXPECT_EQ(max_initial_index_of(1.0f), 50);
    EXPECT_EQ(max_initial_index_of(0.0f), 0);
    EXPECT_EQ(max_initial_index_of(-0.0f), 0);
    EXPECT_EQ(max_initial_index_of(0.05f), 2);
    EXPECT_EQ(max_initial_index_of(-0.5f), -1);
    EXPECT_EQ(max_initial_index_of(k_inf), -1);
    EXPECT_EQ(max_initial_index_of(std::nanf("")), -1);
}

// With the real whisper layout and the default limit the first token is a timestamp of at most 1 s.
TEST(WhisperTimestampRules, DefaultLimitOnTheRealLayout) {
    const int32_t v = 51865, no_ts = 50363, ts = 50364;
    std::vector<float> l(v, 0.0f);
    l[ts + 51] = 30.0f; // a later timestamp with the largest logit is out of reach
    l[ts + 50] = 10.0f;
    apply_whisper_timestamp_rules(l, {}, true, no_ts, ts, v, 50257, max_initial_index_of(1.0f));
    float lp = 0.0f;
    EXPECT_EQ(sample_argmax_and_logprob(l, lp), ts + 50);
}

// ---- compression ratio --------------------------------------------------------------------------------

float zlib_ratio(const std::vector<unsigned char> &raw) {
    uLongf n = compressBound(raw.size());
    std::vector<unsigned char> out(n);
    EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
    return static_cast<float>(raw.size()) / static_cast<float>(n);
}

TEST(WhisperCompression, RatioOfPackedIds) {
    EXPECT_EQ(compute_compression_ratio_hf({}, 51865), 0.0f);
    // Whisper vocabularies pack two bytes per id, little-endian.
    EXPECT_FLOAT_EQ(compute_compression_ratio_hf({0x0102, 0x0304, 0xC350}, 51865),
                    zlib_ratio({0x02, 0x01, 0x04, 0x03, 0x50, 0xC3}));
    // Below 256 entries one byte; from 65536 three.
    EXPECT_FLOAT_EQ(compute_compression_ratio_hf({7, 8, 9}, 255), zlib_ratio({7, 8, 9}));
    EXPECT_FLOAT_EQ(compute_compression_ratio_hf({7, 8}, 65536), zlib_ratio({7, 0, 0, 8, 0, 0}));
    EXPECT_FLOAT_EQ(compute_compression_ratio_hf({7, 8}, 1), zlib_ratio({7, 8}));
    // Repetition compresses far beyond the default threshold of 2.4.
    EXPECT_GT(compute_compression_ratio_hf(std::vector<int32_t>(200, 1234), 51865), 2.4f);
}

} // namespace
