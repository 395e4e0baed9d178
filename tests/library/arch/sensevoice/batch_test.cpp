// The sensevoice batched run: padded and unpadded batches against single runs on seeded random
// weights, the one-by-one path after a failed front end, and abort on that path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "harness.h"
#include "support/family_load.h"

namespace {

using sensevoice_test::ModelPtr;
using sensevoice_test::SenseVoiceFixture;
using sensevoice_test::SenseVoiceProfile;
namespace sv = velora::sensevoice;

// The batch reuses the session and replaces its outputs, so a single run's outputs are copied here
// first.
struct Single {
    std::vector<float> log_probs;
    std::vector<int32_t> ids;
    std::string raw_text;
};

class SenseVoiceBatch : public testing::Test {
  protected:
    // A failed load ends SetUp at the assertion, before model_ is dereferenced to make the
    // session, and the test body is then skipped.
    void SetUp() override {
        ASSERT_EQ(sensevoice_test::load_fixture(fx_, {}, model_), VELORA_OK);
        session_ = sensevoice_test::session(*model_);
    }
    // Checks the status with EXPECT because ASSERT needs a function that returns void; after a
    // failure the test goes on with whatever the session holds.
    Single single(const std::vector<float> &pcm) {
        Single out;
        EXPECT_EQ(sv::run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
        out.log_probs = session_->log_probs;
        out.ids = session_->ids;
        out.raw_text = session_->result.raw_text;
        return out;
    }
    velora_status batch(const std::vector<std::vector<float>> &clips, const velora_run_params *p = nullptr) {
        return velora_test::run_clip_batch(sv::run_batch, session_.get(), clips, p);
    }

    // session_ is declared after model_, so it is destroyed before the model it was made from.
    SenseVoiceFixture fx_{SenseVoiceProfile::compact()};
    ModelPtr model_;
    sensevoice_test::SessionPtr session_;
};

// Equal lengths take the unmasked flash route, unequal ones the masked route: either way every
// utterance's rows equal its single run and the padded rows are never decoded.
TEST_F(SenseVoiceBatch, EqualsSingleRuns) {
    const int V = fx_.vocab();
    struct Case {
        const char *what;
        std::vector<int> lengths;
    } cases[] = {{"unpadded", {8000, 8000}}, {"padded", {4000, 12000, 7000}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> clips;
        std::vector<Single> singles;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // The seed follows the position (7, 8, 9), so the two clips of equal length still
            // differ and rows given to the wrong utterance would show up.
            clips.push_back(sensevoice_test::clip(c.lengths[i], static_cast<uint32_t>(7 + i)));
            singles.push_back(single(clips.back()));
        }
        ASSERT_EQ(batch(clips), VELORA_OK);
        ASSERT_EQ(session_->result_sets.size(), clips.size());
        // The batch's log-probabilities lie in one vector as equal slabs, one for each utterance,
        // so utterance i starts at i * slab. With three clips a slab is a third of the vector,
        // whatever the clip's own length.
        const size_t slab = session_->log_probs.size() / clips.size();
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            const Single &s = singles[i];
            const velora_session::ResultSet &r = session_->result_sets[i];
            EXPECT_EQ(r.status, VELORA_OK);
            EXPECT_EQ(r.raw_text, s.raw_text);
            // The loop covers the length of the single run, so the padding at the end of a shorter
            // clip's slab is left out. The bound is a small tolerance, not equality, because
            // batched arithmetic may round differently.
            double worst = 0.0;
            for (size_t k = 0; k < s.log_probs.size(); ++k)
                worst = std::max(worst, std::fabs(double{session_->log_probs[i * slab + k]} - s.log_probs[k]));
            EXPECT_LT(worst, 2e-4);
            EXPECT_EQ(s.log_probs.size() % static_cast<size_t>(V), 0u);
        }
    }
}

TEST_F(SenseVoiceBatch, FailedFrontEndRunsEachAlone) {
    // The empty middle clip is what makes the front end fail; the good clips on both sides show
    // that the failure does not spread forwards or backwards.
    const std::vector<std::vector<float>> clips = {sensevoice_test::clip(6000, 1), {}, sensevoice_test::clip(9000, 2)};
    const Single a = single(clips[0]), c = single(clips[2]);
    // The batch itself reports success although one utterance fails: that utterance's error is
    // kept in its own result set, so callers have to look at every status.
    ASSERT_EQ(batch(clips), VELORA_OK);
    ASSERT_EQ(session_->result_sets.size(), 3u);
    EXPECT_EQ(session_->result_sets[0].status, VELORA_OK);
    EXPECT_EQ(session_->result_sets[0].raw_text, a.raw_text);
    EXPECT_EQ(session_->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(session_->result_sets[1].result_valid);
    EXPECT_EQ(session_->result_sets[2].status, VELORA_OK);
    EXPECT_EQ(session_->result_sets[2].raw_text, c.raw_text);
}

// The one-by-one path polls before each utterance and the run polls once more: the third poll
// comes before the second utterance.
TEST_F(SenseVoiceBatch, AbortBeforeTheSecondUtterance) {
    // The callback captures nothing, so the counter it changes has to be static. It is set back to
    // zero because a static keeps its value when the test is repeated in one process.
    static int polls = 0;
    polls = 0;
    // Poll 1 comes before the first utterance, poll 2 inside its run and poll 3 before the second.
    // The >= keeps the answer at abort if there are further polls.
    session_->abort_callback = [](void *) { return ++polls >= 3; };
    const std::vector<std::vector<float>> clips = {sensevoice_test::clip(6000, 1), {}, sensevoice_test::clip(9000, 2)};
    EXPECT_EQ(batch(clips), VELORA_ERR_ABORTED);
    // The finished first utterance keeps its result set, and the empty clip after it adds none,
    // since the abort comes before it is tried.
    EXPECT_EQ(session_->result_sets.size(), 1u);
}

// Each call spoils one argument and leaves the others valid, so a refusal can be traced to that
// argument: the session, the clip pointers, the sample counts, then a batch of zero clips.
TEST_F(SenseVoiceBatch, RefusesBadArguments) {
    const std::vector<float> pcm = sensevoice_test::clip(4000);
    const float *ptrs[] = {pcm.data()};
    const int counts[] = {4000};
    EXPECT_EQ(sv::run_batch(nullptr, ptrs, counts, 1, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sv::run_batch(session_.get(), nullptr, counts, 1, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sv::run_batch(session_.get(), ptrs, nullptr, 1, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sv::run_batch(session_.get(), ptrs, counts, 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
