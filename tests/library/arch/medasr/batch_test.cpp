// The medasr batched run: equal and padded batches equal single runs item by item, and a front end
// that fails sends the batch through single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"
#include "harness.h"
#include "support/family_load.h"

namespace {

using medasr_test::Library;
using velora_test::MedAsrFixture;
using velora_test::MedAsrProfile;

// Holds copies, not references, because the same session goes on to run the next item and then the
// whole batch.
struct Single {
    std::string text;
    std::vector<int32_t> ids;
    std::vector<int64_t> t0;
    std::vector<float> logits;
};

// Runs one clip on the shared session and copies out what it left there. The check is an EXPECT
// because a fatal gtest assertion can't be used in a function that returns a value, so a failed
// run still returns whatever the session holds and the comparison later shows it.
Single single_run(Library &lib, const std::vector<float> &pcm) {
    EXPECT_EQ(lib.run(pcm), VELORA_OK);
    const auto &s = *static_cast<const velora::medasr::MedAsrSession *>(lib.session);
    Single r;
    r.text = s.result.full_text;
    for (const auto &t : s.result.tokens) {
        r.ids.push_back(t.id);
        r.t0.push_back(t.t0_ms);
    }
    r.logits = s.logits;
    return r;
}

// Items of the given lengths through run_batch, each against its own single run.
void expect_batch_equals_singles(const MedAsrFixture &fx, const MedAsrFixture::Options &o,
                                 const std::vector<double> &seconds) {
    Library lib;
    ASSERT_EQ(lib.open(fx, o, 2), VELORA_OK);
    std::vector<std::vector<float>> pcm;
    std::vector<Single> want;
    for (size_t i = 0; i < seconds.size(); ++i) {
        // Each item gets its own seed, 20, 21, 22, so two items of equal length still differ and a
        // batch that swapped them would fail.
        pcm.push_back(medasr_test::noise(seconds[i], 20 + static_cast<uint32_t>(i)));
        want.push_back(single_run(lib, pcm.back()));
    }
    const velora_test::ClipBatch b(pcm, {});
    auto &s = *static_cast<velora::medasr::MedAsrSession *>(lib.session);
    // Cleared so that the size check after the call counts result sets of this batch alone.
    s.result_sets.clear();
    ASSERT_EQ(velora::medasr::run_batch(lib.session, b.pcm.data(), b.n.data(), b.count(), nullptr), VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &r = s.result_sets[i];
        EXPECT_EQ(r.status, VELORA_OK);
        EXPECT_EQ(r.full_text, want[i].text);
        std::vector<int32_t> ids;
        std::vector<int64_t> t0;
        for (const auto &t : r.tokens) {
            ids.push_back(t.id);
            t0.push_back(t.t0_ms);
        }
        EXPECT_EQ(ids, want[i].ids);
        EXPECT_EQ(t0, want[i].t0);
    }
    // The padded logits of each item match its single run on the item's own frames.
    const size_t per_item = s.logits.size() / pcm.size();
    // Items lie at equal strides of per_item values, so for 3.0, 5.0 and 1.2 s the third starts at
    // 2 * per_item. The inner loop stops at the length of the single run, which leaves the padded
    // tail of a shorter item out of the comparison.
    for (size_t i = 0; i < pcm.size(); ++i)
        for (size_t k = 0; k < want[i].logits.size(); ++k)
            ASSERT_NEAR(s.logits[i * per_item + k], want[i].logits[k], 2e-3f) << "item " << i << " value " << k;
}

TEST(MedAsrBatch, EqualLengthsEqualSingleRuns) {
    const MedAsrFixture fx(MedAsrProfile::tiny(), 5);
    expect_batch_equals_singles(fx, {}, {2.0, 2.0});
}

TEST(MedAsrBatch, PaddedItemsEqualSingleRuns) {
    const MedAsrFixture fx(MedAsrProfile::tiny(), 5);
    // The longest item sits in the middle, so padded rows come both before and after it.
    expect_batch_equals_singles(fx, {}, {3.0, 5.0, 1.2});
    expect_batch_equals_singles(fx, fx.scripted_hello_world(), {3.0, 5.0});
}

// Item 1 has a null pointer with a plausible length, and item 2 has 0.01 * 16000 = 160 samples.
// The call still returns VELORA_OK: each item keeps its slot and reports its own status, and the
// good item 0 keeps its transcript.
TEST(MedAsrBatch, AFailingItemSendsTheBatchThroughSingleRuns) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    Library lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    const std::vector<float> a = medasr_test::noise(1.0), b = medasr_test::noise(0.01);
    const float *ptrs[3] = {a.data(), nullptr, b.data()};
    const int n[3] = {static_cast<int>(a.size()), 16000, static_cast<int>(b.size())};
    auto &s = *static_cast<velora::medasr::MedAsrSession *>(lib.session);
    ASSERT_EQ(velora::medasr::run_batch(lib.session, ptrs, n, 3, nullptr), VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), 3u);
    EXPECT_EQ(s.result_sets[0].status, VELORA_OK);
    EXPECT_EQ(s.result_sets[0].full_text, "hello world");
    EXPECT_EQ(s.result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(s.result_sets[1].tokens.empty());
    EXPECT_EQ(s.result_sets[2].status, VELORA_ERR_AUDIO_TOO_SHORT);
    // An item count of 0 is refused by the call itself, not through item statuses.
    EXPECT_EQ(velora::medasr::run_batch(lib.session, ptrs, n, 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
