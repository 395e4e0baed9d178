// The medasr greedy CTC collapse on hand-made logits: blanks, repeats, the control ids that are
// chosen but never emitted, and ties.
#include <gtest/gtest.h>

#include <vector>

#include "arch/medasr/medasr_run.h"

namespace {

constexpr int k_classes = 12;

// One row per frame with `best` the largest class and `second` the next (a class that a decoder
// which never chose the control ids would take instead).
std::vector<float> rows(const std::vector<int> &best, int second) {
    std::vector<float> l(best.size() * k_classes, 0.0f);
    for (size_t t = 0; t < best.size(); ++t) {
        l[t * k_classes + static_cast<size_t>(second)] = 1.0f;
        l[t * k_classes + static_cast<size_t>(best[t])] = 2.0f;
    }
    return l;
}

TEST(MedAsrDecode, CollapseTable) {
    struct Case {
        const char *name;
        std::vector<int> best;
        int blank;
        std::vector<int> ids, frames;
    };
    const Case cases[] = {
        {"blank separates repeats, control ids dropped", {7, 7, 0, 7, 9, 9, 3, 3, 9}, 0, {7, 7, 9, 9}, {0, 3, 4, 8}},
        {"a control id between equal classes splits them", {5, 1, 5, 2, 2, 5}, 0, {5, 5, 5}, {0, 2, 5}},
        {"all blank", {0, 0, 0}, 0, {}, {}},
        {"id 0 is a class when the blank is another", {0, 0, 11, 0}, 11, {0, 0}, {0, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> l = rows(c.best, 9);
        std::vector<int> ids, frames;
        velora::medasr::decode_ctc_greedy(l.data(), k_classes, static_cast<int>(c.best.size()), c.blank, ids, frames);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(MedAsrDecode, TiesKeepTheLowestIdAndOneClassIsAlwaysIt) {
    std::vector<float> tie(2 * k_classes, 0.0f);
    tie[4] = tie[6] = 1.0f;                         // frame 0: 4 and 6 tie
    tie[k_classes + 8] = tie[k_classes + 5] = 1.0f; // frame 1: 5 and 8 tie
    std::vector<int> ids, frames;
    velora::medasr::decode_ctc_greedy(tie.data(), k_classes, 2, 0, ids, frames);
    EXPECT_EQ(ids, (std::vector<int>{4, 5}));
    const std::vector<float> single = {3.0f, -1.0f};
    velora::medasr::decode_ctc_greedy(single.data(), 1, 2, 1, ids, frames);
    EXPECT_EQ(ids, (std::vector<int>{0}));
    EXPECT_EQ(frames, (std::vector<int>{0}));
}

} // namespace
