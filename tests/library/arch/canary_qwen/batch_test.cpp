// canary_qwen batches: batched prefill and steps equal single runs clip by clip; serial without the
// decoder's flash attention; per-clip statuses (no samples 1, too long 17) with the others decoded
// together; the batched cache remade when the batch size changes.
#include <gtest/gtest.h>

#include <vector>

#include "arch/canary_qwen/run_parts.h"
#include "harness.h"
#include "support/batch_results.h"
#include "support/log_capture.h"

namespace {

using canary_qwen_test::fixture;
using canary_qwen_test::ModelPtr;
using canary_qwen_test::SessionPtr;
using velora_test::CanaryQwenFixture;
using velora_test::GgufFixture;
namespace cq = velora::canary_qwen;

// Runs the batch hook with default parameters (null). An entry of true in null passes that clip
// without samples, and an empty vector passes them all with samples. st receives the status of the
// call, while each returned set has its own.
std::vector<velora_session::ResultSet> batch(const SessionPtr &s, const std::vector<std::vector<float>> &clips,
                                             const std::vector<bool> &null, velora_status &st) {
    return velora_test::run_batch_hook(*s, cq::run_batch, clips, null, nullptr, st);
}

// The seeds are fixed, so every call gives the same samples. The comparison of single and batched
// runs relies on this, as it calls clips() once for each.
std::vector<std::vector<float>> clips() {
    return {canary_qwen_test::clip(16000, 3), canary_qwen_test::clip(26000, 5), canary_qwen_test::clip(9000, 7)};
}

TEST(CanaryQwenBatch, BatchedEqualsSingleRuns) {
    // Random weights: each clip's tokens depend on its audio.
    for (const bool scripted : {true, false}) {
        ModelPtr m;
        ASSERT_EQ(canary_qwen_test::load_fixture(
                      fixture(), scripted ? fixture().scripted_hello() : CanaryQwenFixture::Options{}, m),
                  VELORA_OK);
        SessionPtr s = canary_qwen_test::session(*m);
        std::vector<std::string> single;
        std::vector<velora_status> single_status;
        for (const auto &c : clips()) {
            // The status is stored, not asserted: with random weights a clip need not end
            // normally, and the batch must then report the same status for it.
            single_status.push_back(cq::run(s.get(), c.data(), static_cast<int>(c.size()), nullptr));
            single.push_back(s->result.full_text);
        }
        // Starts as an error, so a hook that never wrote the status could not pass for a success.
        velora_status st = VELORA_ERR_BACKEND;
        const auto sets = batch(s, clips(), {}, st);
        ASSERT_EQ(st, VELORA_OK);
        ASSERT_EQ(sets.size(), 3u);
        // Shows that the clips really went through the batched cache, with three sequences; equal
        // texts alone would also come from a serial run.
        EXPECT_EQ(canary_qwen_test::cs(s).batch_n_seq, 3);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sets[i].full_text, single[i]) << i;
            EXPECT_EQ(sets[i].status, single_status[i]) << i;
            ASSERT_EQ(sets[i].segments.size(), 1u);
        }
        if (scripted) {
            EXPECT_EQ(sets[0].full_text, "Hello.");
            // 26000 samples at 16 per millisecond are 1625 ms.
            EXPECT_EQ(sets[1].segments[0].t1_ms, 1625);
        }
    }
}

TEST(CanaryQwenBatch, SerialWithoutDecoderFlash) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), fixture().scripted_hello(), m), VELORA_OK);
    SessionPtr s = canary_qwen_test::session(*m);
    // Switched off on the finished session, so the batch call has to read the flag when it picks
    // its route.
    canary_qwen_test::cs(s).dec_flash = false;
    velora_status st = VELORA_ERR_BACKEND;
    const auto sets = batch(s, clips(), {}, st);
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 3u);
    for (const auto &r : sets)
        EXPECT_EQ(r.full_text, "Hello.");
    EXPECT_EQ(canary_qwen_test::cs(s).kv_batch.k, nullptr); // never batched
}

TEST(CanaryQwenBatch, PerClipStatuses) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), fixture().scripted_hello(), m), VELORA_OK);
    {
        SessionPtr s = canary_qwen_test::session(*m);
        velora_status st = VELORA_ERR_BACKEND;
        const auto sets = batch(s, clips(), {false, true, false}, st);
        // A fatal assertion inside the helper only returns from the helper. The wrapper makes it
        // end this test as well.
        ASSERT_NO_FATAL_FAILURE(velora_test::expect_null_input_refused(st, sets, 3, 1, "Hello."));
    }
    // A context too small for every clip: each set carries 17, the call succeeds.
    SessionPtr s = canary_qwen_test::session(*m, 0, 300);
    velora_test::LogCapture log;
    velora_status st = VELORA_ERR_BACKEND;
    const auto sets = batch(s, clips(), {}, st);
    EXPECT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 3u);
    for (const auto &r : sets)
        EXPECT_EQ(r.status, VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 0 input too long — 13 audio + 45 prompt tokens"));
}

TEST(CanaryQwenBatch, EncoderLimitFailsOnlyTheLongClip) {
    CanaryQwenFixture::Options o = fixture().scripted_hello();
    // The edit changes the fixture's metadata for this model only. With a limit of 16, the first
    // clip (13 encoder frames) and the last (7) still fit.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.canary_qwen.encoder.pos_emb_max_len", 16); };
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), o, m), VELORA_OK);
    SessionPtr s = canary_qwen_test::session(*m);
    velora_status st = VELORA_ERR_BACKEND;
    const auto sets = batch(s, clips(), {}, st);
    ASSERT_EQ(st, VELORA_OK);
    EXPECT_EQ(sets.at(0).status, VELORA_OK);
    EXPECT_EQ(sets.at(1).status, VELORA_ERR_AUDIO_TOO_LONG); // 1.625 s: 21 encoder frames
    EXPECT_EQ(sets.at(2).status, VELORA_OK);
}

TEST(CanaryQwenBatch, CacheRemadeWhenTheBatchSizeChanges) {
    ModelPtr m;
    ASSERT_EQ(canary_qwen_test::load_fixture(fixture(), fixture().scripted_hello(), m), VELORA_OK);
    SessionPtr s = canary_qwen_test::session(*m);
    velora_status st = VELORA_ERR_BACKEND;
    auto all = clips();
    // The first batch leaves a cache for three sequences in the session. The second, on the same
    // session, must not reuse it for two.
    batch(s, all, {}, st);
    ASSERT_EQ(st, VELORA_OK);
    EXPECT_EQ(canary_qwen_test::cs(s).batch_n_seq, 3);
    all.pop_back();
    const auto sets = batch(s, all, {}, st);
    ASSERT_EQ(st, VELORA_OK);
    EXPECT_EQ(canary_qwen_test::cs(s).batch_n_seq, 2);
    // The size noted in the session and the size of the cache itself have to change together.
    EXPECT_EQ(canary_qwen_test::cs(s).kv_batch.n_seq, 2);
    EXPECT_EQ(sets.at(1).full_text, "Hello.");
}

} // namespace
