// Forced alignment against the CTC head and word-edge placement on the boundary head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/cohere_v2/text/align.h"
#include "arch/cohere_v2/text/sleef_math.h"

namespace {

namespace cv = velora::cohere_v2;
using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// Checks the route from CTC scores to word times on small synthetic inputs. align_row turns labels
// into the best frame path, merges the path into spans, scales each word's spans to anchors in mel
// frames, then moves the word edges within a window according to the boundary scores. AlignCase
// holds one set of inputs with workable defaults, and a test edits the fields it cares about
// before calling align(). The path is compared with an exhaustive search, while span merging, edge
// placement and the float maths routines are also tested alone.
std::vector<cv::CtcWord> words_of(const std::vector<std::vector<int32_t>> &labels) {
    std::vector<cv::CtcWord> words;
    for (size_t i = 0; i < labels.size(); ++i) {
        words.push_back(cv::CtcWord{"w" + std::to_string(i), labels[i]});
    }
    return words;
}

// The engine's sequence is fixed by the C++ standard but the distribution's mapping is not, so the
// values may differ between standard libraries. Tests should therefore rely on properties that
// hold for any scores and not on numbers copied from one run.
std::vector<float> seeded(size_t n, uint32_t seed, float scale = 3.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v) {
        x = d(rng);
    }
    return v;
}

struct AlignCase {
    std::vector<cv::CtcWord> words;
    bool outside = false;
    int32_t n_mel = 8;
    int32_t n_classes = 4;
    int32_t blank = 0;
    // Shifts the encoder frame count away from the one that follows from n_mel and the
    // subsampling; -1 produces a mismatch that align_row has to reject.
    int32_t extra_enc_frames = 0;
    // In order: subsampling, window, penalty, minimum duration. With subsampling 1 a CTC frame is
    // a mel frame, so anchors equal path positions.
    cv::AlignParams params{1, 4, 0.0, 1};
    std::vector<float> ctc;      // empty: seeded
    std::vector<float> boundary; // empty: zeros
    // A flag of its own, since an empty boundary vector already means "fill with zeros" and can't
    // stand for a null pointer.
    bool null_boundary = false;

    cv::AlignOutput align() {
        // Rounds up, so 7 mel frames at subsampling 4 give (7 + 3) / 4 = 2 CTC frames. The test
        // for a positive subsampling avoids a division by zero here when a case passes 0 on
        // purpose.
        const int32_t T = params.subsampling > 0 ? (n_mel + params.subsampling - 1) / params.subsampling : 0;
        const int32_t n_enc = std::max(T, 0) + extra_enc_frames;
        // Fills only when empty and keeps the scores in the field, so a second align() on the same
        // case sees the same input. A test that changes n_mel between calls must also reset the
        // vectors, or their size no longer fits.
        if (ctc.empty()) {
            ctc = seeded(static_cast<size_t>(std::max(n_enc, 1)) * std::max(n_classes, 1), 7);
        }
        if (boundary.empty()) {
            // Two scores per mel frame: the start score of frame m at 2m and the end score at 2m +
            // 1. The size is at least one frame, so the pointer isn't null even when n_mel is 0 or
            // negative.
            boundary.assign(2 * static_cast<size_t>(std::max(n_mel, 1)), 0.0f);
        }
        return cv::align_row(words, outside, ctc.data(), n_enc, n_classes, blank,
                             null_boundary ? nullptr : boundary.data(), n_mel, params);
    }
};

TEST(AlignRow, ErrorsInTheirOrder) {
    struct Case {
        const char *error;
        std::function<void(AlignCase &)> edit;
    };
    const Case cases[] = {
        {"invalid alignment parameters", [](AlignCase &r) { r.n_mel = -1; }},
        {"invalid alignment parameters", [](AlignCase &r) { r.params.subsampling = 0; }},
        {"pieces outside the CTC vocabulary", [](AlignCase &r) { r.outside = true; }},
        {"2 frames are too few for 2 CTC labels with 1 adjacent repeats",
         [](AlignCase &r) {
             // 8 mel frames at subsampling 4 are 2 CTC frames, but 2, 2 needs 3, because a blank
             // must separate equal neighbours.
             r.words = words_of({{2, 2}}), r.params.subsampling = 4;
         }},
        {"2 frames are too few for 3 CTC labels with 0 adjacent repeats",
         [](AlignCase &r) {
             // 7 mel frames round up to 2 CTC frames, and labels are counted over both words, 1 +
             // 2 = 3.
             r.words = words_of({{1}, {2, 3}}), r.n_mel = 7, r.params.subsampling = 4;
         }},
        {"0 frames are too few for 0 CTC labels with 0 adjacent repeats",
         [](AlignCase &r) { r.words = words_of({{}}), r.n_mel = 0; }},
        {"invalid alignment inputs", [](AlignCase &r) { r.null_boundary = true; }},
        {"invalid alignment inputs", [](AlignCase &r) { r.blank = 4; }},
        {"invalid alignment inputs", [](AlignCase &r) { r.blank = -1; }},
        {"invalid alignment inputs", [](AlignCase &r) { r.extra_enc_frames = -1; }},
        {"forced alignment failed",
         [](AlignCase &r) {
             // Label 0 is the blank itself, and in the next case label 4 lies beyond the four
             // classes 0 to 3. Both pass the input check and are reported by the alignment step.
             r.words = words_of({{1, 0}});
         }},
        {"forced alignment failed", [](AlignCase &r) { r.words = words_of({{4}}); }},
        {"infeasible word boundary placement", [](AlignCase &r) { r.params.window = 0, r.params.min_duration = 20; }},
    };
    for (const auto &c : cases) {
        // A new case for each row, because both the edit and align() change its fields.
        AlignCase r;
        r.words = words_of({{1, 2}, {3}});
        c.edit(r);
        const cv::AlignOutput out = r.align();
        EXPECT_EQ(out.error, c.error);
        EXPECT_TRUE(out.words.empty()) << c.error;
    }
}

TEST(AlignRow, FailedPlacementKeepsPathAndAnchors) {
    AlignCase r;
    r.words = words_of({{1, 2}, {3}});
    r.params.window = 0;
    r.params.min_duration = 20;
    const cv::AlignOutput out = r.align();
    EXPECT_EQ(out.error, "infeasible word boundary placement");
    // One path entry and one score for each of the 8 frames, one span for each of the 3 labels,
    // one anchor for each of the 2 words. Only the words are withheld when placement fails, so a
    // caller can still look at the steps before it.
    EXPECT_EQ(out.path.size(), 8u);
    EXPECT_EQ(out.path_scores.size(), 8u);
    EXPECT_EQ(out.spans.size(), 3u);
    EXPECT_EQ(out.anchors.size(), 2u);
}

TEST(AlignRow, NoLabelsAndWordsWithoutLabels) {
    AlignCase none;
    // Having nothing to align is a success with no words, as long as there are frames; with 0
    // frames the same input is an error in the table above.
    none.words = words_of({{}, {}});
    const cv::AlignOutput empty = none.align();
    EXPECT_EQ(empty.error, "");
    EXPECT_TRUE(empty.words.empty());

    AlignCase r;
    r.words = words_of({{1}, {}, {2}});
    r.params.window = 0;
    r.params.min_duration = 0;
    const cv::AlignOutput out = r.align();
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.words.size(), 2u);
    EXPECT_EQ(out.words[0].text, "w0");
    EXPECT_EQ(out.words[1].text, "w2");
    // The word without labels gets no anchor either, so anchors pair with the output words by
    // index and not with the input words.
    ASSERT_EQ(out.anchors.size(), 2u);
    EXPECT_EQ(out.words[0].start, out.anchors[0].first); // window 0: edges stay on their anchors
    EXPECT_EQ(out.words[1].end, out.anchors[1].second);
}

TEST(AlignRow, ExactFrameCountForcesTheOnlyPath) {
    struct Case {
        std::vector<std::vector<int32_t>> words;
        std::vector<int32_t> path;
    };
    // Each path is as long as the labels plus one blank per adjacent repeat, so there is no
    // freedom left whatever the scores say. The second case has 3 labels and 2 repeats, hence 5
    // frames; one of its repeats crosses a word border and needs its blank all the same.
    const Case cases[] = {
        {{{1, 2, 2, 3}}, {1, 2, 0, 2, 3}},
        {{{1, 1}, {1}}, {1, 0, 1, 0, 1}},
        {{{3}, {2}}, {3, 2}},
    };
    for (const auto &c : cases) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            AlignCase r;
            r.words = words_of(c.words);
            r.n_mel = static_cast<int32_t>(c.path.size());
            r.ctc = seeded(c.path.size() * 4, seed, 8.0f);
            // With window 0 and no minimum duration the edges rest on their anchors, so only the
            // path is under test.
            r.params.window = 0;
            r.params.min_duration = 0;
            const cv::AlignOutput out = r.align();
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(out.path, c.path) << seed;
        }
    }
}

// Every path of T frames over {blank, labels} that collapses to the labels, scored exactly.
double best_path_score(const std::vector<float> &logits, int32_t T, int32_t V, const std::vector<int32_t> &labels) {
    // Log-softmax of each frame in double precision. The frame's maximum is subtracted before the
    // exponential, which keeps the largest term at 1 and rules out overflow.
    std::vector<std::vector<double>> logp(T, std::vector<double>(V));
    for (int32_t t = 0; t < T; ++t) {
        double mx = -1e300, sum = 0;
        for (int32_t v = 0; v < V; ++v) {
            mx = std::max(mx, static_cast<double>(logits[t * V + v]));
        }
        for (int32_t v = 0; v < V; ++v) {
            sum += std::exp(logits[t * V + v] - mx);
        }
        for (int32_t v = 0; v < V; ++v) {
            logp[t][v] = logits[t * V + v] - mx - std::log(sum);
        }
    }
    double best = -std::numeric_limits<double>::infinity();
    std::vector<int32_t> path(T, 0);
    // V to the power T paths: 4096 for the 4 classes and 6 frames used here. The cost grows
    // exponentially with T, so longer inputs soon become impractical.
    const auto total = static_cast<int64_t>(std::pow(V, T));
    for (int64_t code = 0; code < total; ++code) {
        int64_t c = code;
        for (int32_t t = 0; t < T; ++t, c /= V) {
            // Reads the code as a number in base V with frame 0 as the lowest digit: with V = 4,
            // code 6 gives class 2 at frame 0, class 1 at frame 1 and blanks after that.
            path[t] = static_cast<int32_t>(c % V);
        }
        std::vector<int32_t> collapsed;
        for (int32_t t = 0; t < T; ++t) {
            // The CTC collapse rule with class 0 as blank: a label counts when it differs from the
            // frame before. So 2, 2 collapses to one 2, while 2, 0, 2 gives two.
            if (path[t] != 0 && (t == 0 || path[t] != path[t - 1])) {
                collapsed.push_back(path[t]);
            }
        }
        if (collapsed != labels) {
            continue;
        }
        double s = 0;
        for (int32_t t = 0; t < T; ++t) {
            s += logp[t][path[t]];
        }
        best = std::max(best, s);
    }
    // Stays minus infinity when no path collapses to the labels.
    return best;
}

TEST(AlignRow, ViterbiFindsTheBestPath) {
    // The longest minimum here is 3 frames, for 2, 2 and for 1, 3, 1, so 6 frames leave many paths
    // to choose from.
    const std::vector<std::vector<int32_t>> label_sets = {{1, 2}, {2, 2}, {1, 3, 1}, {3}};
    for (const auto &labels : label_sets) {
        for (uint32_t seed = 10; seed < 16; ++seed) {
            AlignCase r;
            r.words = words_of({labels});
            r.n_mel = 6;
            r.ctc = seeded(6 * 4, seed, 4.0f);
            r.params.window = 6;
            r.params.min_duration = 0;
            const cv::AlignOutput out = r.align();
            ASSERT_EQ(out.error, "");
            double score = 0;
            for (float s : out.path_scores) {
                score += s;
            }
            // Compares scores and not paths, so a tie could not fail the test. The tolerance
            // covers summing float scores against a search done in doubles.
            EXPECT_NEAR(score, best_path_score(r.ctc, 6, 4, labels), 1e-4) << seed;
            std::vector<int32_t> collapsed;
            for (const auto &span : out.spans) {
                collapsed.push_back(span.label);
            }
            EXPECT_EQ(collapsed, labels);
        }
    }
}

TEST(AlignRow, EqualScoresTakeTheSmallerStep) {
    AlignCase r;
    r.words = words_of({{1}});
    r.n_mel = 3;
    // With equal logits any path has the same total, so the expected 1, 1, 1 is decided by the tie
    // rule alone and not by blanks around the label. Each frame then scores log(1/4).
    r.ctc.assign(3 * 4, 0.5f);
    r.params.min_duration = 0;
    const cv::AlignOutput out = r.align();
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.path, (std::vector<int32_t>{1, 1, 1}));
    for (float s : out.path_scores) {
        EXPECT_NEAR(s, -std::log(4.0f), 1e-6);
    }
}

TEST(AlignRow, AnchorsScaleAndEdgesFollowTheBoundaryHead) {
    // Two CTC frames of 4 mel frames: label 1 then 2; the boundary head prefers start 1 and end 6.
    AlignCase r;
    r.words = words_of({{1, 2}});
    r.n_mel = 8;
    r.params = cv::AlignParams{4, 3, 0.0, 2};
    // Four classes per row: frame 0 favours label 1 and frame 1 label 2. The word covers CTC
    // frames 0 to 2, end exclusive, which times 4 gives the anchor 0 to 8.
    r.ctc = {0, 9, 0, 0, 0, 0, 9, 0};
    r.boundary.assign(16, -5.0f);
    // Start score of frame 1 and, below, end score of frame 6. Both are within 3 frames of their
    // anchors 0 and 8, so the window lets the edges reach them.
    r.boundary[2 * 1] = 5.0f;
    r.boundary[2 * 6 + 1] = 5.0f;
    cv::AlignOutput out = r.align();
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.anchors, (Pairs{{0, 8}}));
    ASSERT_EQ(out.words.size(), 1u);
    EXPECT_EQ(out.words[0].start, 1);
    EXPECT_EQ(out.words[0].end, 6);
    // A large penalty keeps both edges on their anchors (the end at frame M, the appended copy).
    r.params.penalty = 100.0;
    out = r.align();
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.words[0].start, 0);
    EXPECT_EQ(out.words[0].end, 8);
}

TEST(AlignRow, AnchorBeyondThePieceNeedsAWindowToReachIt) {
    // M = 7 and subsampling 4: T = 2, a span ending at the last CTC frame anchors at 8 > M.
    AlignCase r;
    r.words = words_of({{1, 2}});
    r.n_mel = 7;
    r.ctc = {0, 9, 0, 0, 0, 0, 9, 0};
    r.params = cv::AlignParams{4, 0, 0.0, 1};
    EXPECT_EQ(r.align().error, "infeasible word boundary placement");
    r.params.window = 1;
    const cv::AlignOutput out = r.align();
    ASSERT_EQ(out.error, "");
    // The anchor is reported as computed, beyond the 7 mel frames; only the placed edge is held
    // inside the piece.
    EXPECT_EQ(out.anchors, (Pairs{{0, 8}}));
    EXPECT_EQ(out.words[0].end, 7);
}

TEST(MergeTokens, RunsOfNonBlankLabels) {
    const std::vector<int32_t> path = {0, 1, 1, 0, 2, 2, 2, 0, 0, 1, 1};
    const auto spans = cv::detail::merge_tokens(path.data(), path.size(), 0);
    ASSERT_EQ(spans.size(), 3u);
    // Ends are exclusive: label 2 fills indices 4 to 6 and gives 4 to 7. The two runs of label 1
    // stay separate spans because other frames lie between them.
    const cv::CtcSpan expected[] = {{1, 1, 3}, {2, 4, 7}, {1, 9, 11}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(spans[i].label, expected[i].label);
        EXPECT_EQ(spans[i].start, expected[i].start);
        EXPECT_EQ(spans[i].end, expected[i].end);
    }
    EXPECT_TRUE(cv::detail::merge_tokens(path.data(), 0, 0).empty());
}

TEST(PlaceWordBoundaries, WindowsOrderAndTies) {
    const std::vector<double> flat(12, 0.0);
    struct Case {
        const char *name;
        Pairs anchors;
        int32_t window, min_duration;
        bool ok;
        Pairs placed;
    };
    // In "ties two words" the last end may lie from 8 up and takes 8. Going backwards, the second
    // start takes 7, the first end also 7, since words may touch, and the first start 4, the limit
    // of its window (2 + 2). The two failing cases have a length of 1 against a minimum of 2, and
    // a second word starting at 5 before the first ends at 6.
    const Case cases[] = {
        {"no words", {}, 2, 1, true, {}},
        {"window 0 stays", {{2, 5}, {6, 9}}, 0, 1, true, {{2, 5}, {6, 9}}},
        {"window 0 too short", {{2, 3}}, 0, 2, false, {}},
        {"window 0 out of order", {{2, 6}, {5, 9}}, 0, 1, false, {}},
        // Ties with no penalty: the last edge takes the leftmost frame, a predecessor the rightmost.
        {"ties", {{2, 6}}, 2, 1, true, {{3, 4}}},
        {"ties two words", {{2, 5}, {7, 10}}, 2, 1, true, {{4, 7}, {7, 8}}},
    };
    for (const auto &c : cases) {
        Pairs placed;
        const bool ok = cv::detail::place_word_boundaries(flat.data(), flat.data(), 12, c.anchors, c.window, 0.0,
                                                          c.min_duration, placed);
        EXPECT_EQ(ok, c.ok) << c.name;
        // After a failure the content of placed is left unchecked, so nothing should depend on it.
        if (c.ok) {
            EXPECT_EQ(placed, c.placed) << c.name;
        }
    }
    // A penalty makes the anchor the only best frame.
    Pairs placed;
    ASSERT_TRUE(cv::detail::place_word_boundaries(flat.data(), flat.data(), 12, {{2, 6}}, 2, 0.5, 1, placed));
    EXPECT_EQ(placed, (Pairs{{2, 6}}));
}

TEST(SleefMath, SpecialValuesAndAccuracy) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(cv::detail::sleef_log1pf(0.0f), 0.0f);
    EXPECT_EQ(cv::detail::sleef_log1pf(-1.0f), -inf);
    EXPECT_TRUE(std::isnan(cv::detail::sleef_log1pf(-2.0f)));
    EXPECT_TRUE(std::isnan(cv::detail::sleef_log1pf(std::nanf(""))));
    // Needs signbit, because -0.0f compares equal to 0.0f and an equality check would miss a lost
    // sign.
    EXPECT_TRUE(std::signbit(cv::detail::sleef_log1pf(-0.0f)));
    EXPECT_EQ(cv::detail::sleef_log1pf(inf), inf);
    // The smallest positive float is about 1.4e-45, near exp(-103.3), so -105 has to give 0; 101
    // lies above the overflow point near 88.7.
    EXPECT_EQ(cv::detail::sleef_expf(-105.0f), 0.0f);
    EXPECT_EQ(cv::detail::sleef_expf(101.0f), inf);
    EXPECT_EQ(cv::detail::sleef_logf(0.0f), -inf);
    EXPECT_TRUE(std::isnan(cv::detail::sleef_logf(-1.0f)));
    EXPECT_EQ(cv::detail::sleef_logf(inf), inf);
    // Within about one unit in the last place of the correctly rounded value.
    for (float x : {1e-40f, 1e-30f, 1e-7f, 0.3f, 0.75f, 1.0f, 2.5f, 100.0f, 3e38f}) {
        const double ref = std::log(static_cast<double>(x));
        // For x = 1 the reference is 0 and only the 1e-45 remains, which is less than the smallest
        // positive float, so the result must be exactly 0. The first input, 1e-40, is itself
        // subnormal.
        EXPECT_NEAR(cv::detail::sleef_logf(x), ref, std::fabs(ref) * 2.5e-7 + 1e-45) << x;
    }
    // Adding 1e-20 to 1 in float would lose it and return 0, so this input shows that small
    // arguments keep their precision. No reference here is 0, so a purely relative bound is
    // enough.
    for (float x : {-0.999f, -0.5f, -1e-6f, 1e-20f, 1e-3f, 0.5f, 7.0f, 1e10f, 2e38f}) {
        const double ref = std::log1p(static_cast<double>(x));
        EXPECT_NEAR(cv::detail::sleef_log1pf(x), ref, std::fabs(ref) * 2.5e-7) << x;
    }
    for (float x : {-103.0f, -20.0f, -1.0f, -1e-5f, 0.0f, 0.5f, 10.0f, 88.0f}) {
        const double ref = std::exp(static_cast<double>(x));
        EXPECT_NEAR(cv::detail::sleef_expf(x), ref, ref * 2.5e-7 + 1.5e-45) << x; // the smallest is subnormal
    }
}

} // namespace
