// The top-k order of the speaker-cache kit is a parameter: the same scores boost other frames, and
// compress into another cache, when equal scores go to the higher index.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/diar/speaker_cache.h"

namespace {

namespace diar = velora::diar;

bool ties_to_higher_index(float sa, int64_t a, float sb, int64_t b) { return sa > sb || (sa == sb && a > b); }

TEST(SpeakerCacheTopkOrder, TiesFollowTheGivenOrder) {
    const float ln2 = 0.69314718f;
    struct Case {
        const char *name;
        diar::TopkBefore before;
        std::vector<float> want;
    };
    // One speaker, four frames: frames 1 and 2 tie for the best score, top-1 is boosted.
    const std::vector<Case> cases = {
        {"default: lower frame", diar::higher_score_then_lower_index, {0.0f, 1.0f + ln2, 1.0f, 0.5f}},
        {"higher frame", ties_to_higher_index, {0.0f, 1.0f, 1.0f + ln2, 0.5f}},
    };
    for (const Case &c : cases) {
        std::vector<float> scores = {0.0f, 1.0f, 1.0f, 0.5f};
        diar::boost_topk_scores(scores, 4, 1, 1, 1.0f, c.before);
        for (size_t i = 0; i < scores.size(); ++i)
            EXPECT_FLOAT_EQ(scores[i], c.want[i]) << c.name << " frame " << i;
    }
    std::vector<float> scores = {0.0f, 1.0f, 1.0f, 0.5f};
    diar::boost_topk_scores(scores, 4, 1, 1, 1.0f);
    EXPECT_FLOAT_EQ(scores[1], 1.0f + ln2) << "the default order";
}

} // namespace
