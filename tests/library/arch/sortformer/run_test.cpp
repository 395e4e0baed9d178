// Sortformer diarization: the offline run through the library's diarize entries and the family's
// operation, its row count and frame length, the push stream against the offline run row for row,
// the feed that waits for a chunk and its right context, the flush, abort, reset and the extension
// checks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/sortformer/sortformer_session.h"
#include "harness.h"
#include "support/scoped_env.h"
#include "support/speaker_segments.h"

namespace {

using velora::DiarizeProbs;
using velora::sortformer::k_diarize_ops;
using velora::sortformer::SortformerSession;

// Owns a diarize session on the shared compact model for the length of one test. The model is
// shared, but stream state, scratch and the abort callback belong to the session, so tests do not
// disturb each other through them.
struct SessionPtr {
    SessionPtr() {
        velora_diarize_session_params p;
        velora_diarize_session_params_init(&p);
        p.n_threads = 1;
        EXPECT_EQ(velora_diarize_session_init(&sortformer_test::compact_model(), &p, &s), VELORA_OK);
    }
    ~SessionPtr() { velora_diarize_session_free(s); }
    // The downcast is valid because the session is opened on a sortformer model. It gives the
    // tests access to family state such as scratch and push.
    SortformerSession &operator*() const { return *static_cast<SortformerSession *>(s); }
    velora_diarize_session *s = nullptr;
};

bool always(void *) { return true; }

// Calls the family's operation directly and returns the raw probabilities, which the public entry
// would already have turned into segments.
DiarizeProbs offline(velora_diarize_session *s, const std::vector<float> &pcm, velora_status *st = nullptr) {
    DiarizeProbs out;
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    const velora_status r = k_diarize_ops.run(s, pcm.data(), static_cast<int>(pcm.size()), &p, out);
    if (st != nullptr) *st = r;
    // Tests read scratch.state after this returns, emitted_frames and compress_count among it, so
    // the release must leave those counters in place.
    s->release_scratch();
    return out;
}

TEST(SortformerRun, OfflineRowsAndFrameLength) {
    SessionPtr s;
    for (double seconds : {0.5, 3.0, 7.01}) {
        SCOPED_TRACE(seconds);
        const std::vector<float> pcm = sortformer_test::speech_like(seconds);
        velora_status st = VELORA_OK;
        const DiarizeProbs out = offline(s.s, pcm, &st);
        ASSERT_EQ(st, VELORA_OK);
        // Rounds up twice, first to mel frames and then to rows: 0.5 s is 8000 samples, 50 mel
        // frames and (50 + 7) / 8 = 7 rows.
        const int frames = static_cast<int>((pcm.size() + 159) / 160);
        EXPECT_EQ(out.n_frames, std::min((frames + 7) / 8, (*s).scratch.state.emitted_frames));
        EXPECT_EQ(out.n_speakers, 4);
        EXPECT_DOUBLE_EQ(out.frame_ms, 80.0);
        ASSERT_EQ(out.probs.size(), static_cast<size_t>(out.n_frames) * 4);
        for (size_t i = 0; i < out.probs.size(); ++i) {
            // Rows lie one after the other with four values each, so i % 4 is the speaker slot and
            // i / 4 the row.
            ASSERT_TRUE(out.probs[i] >= 0.0f && out.probs[i] <= 1.0f) << i;
            // The fixture's head keeps slot 0 active and the others silent.
            EXPECT_EQ(out.probs[i] > 0.5f, i % 4 == 0) << i;
        }
    }
}

TEST(SortformerRun, DiarizeEntryGivesSpeakerOneOverTheRecording) {
    SessionPtr s;
    const std::vector<float> pcm = sortformer_test::speech_like(4.0);
    ASSERT_EQ(velora_diarize_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), VELORA_OK);
    // Slot 0 of the probabilities comes out as speaker 1, since the segments number speakers from
    // one.
    velora_test::expect_one_speaker_segment(s.s, 1, 0, 4000); // 50 frames of 80 ms
}

TEST(SortformerRun, ExtensionChecksBeforeTheRun) {
    SessionPtr s;
    const std::vector<float> pcm = sortformer_test::speech_like(1.0);
    velora_sortformer_diarize_ext ext;
    velora_sortformer_diarize_ext_init(&ext);
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    p.ext = &ext;
    for (uint32_t preset : {0u, 1u, 2u, 3u}) {
        // The params keep pointing at the same record, so changing it between runs is enough.
        ext.preset = preset;
        EXPECT_EQ(velora_diarize_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), VELORA_OK) << preset;
    }
    // 3 is the last accepted preset, which makes 4 the first value out of range.
    ext.preset = 4;
    EXPECT_EQ(velora_diarize_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), VELORA_ERR_INVALID_ARGUMENT);
    // Back to a valid preset, so that the size of 20 instead of 24 is the only thing wrong in the
    // next call.
    ext.preset = 0;
    ext.struct_size = 20;
    EXPECT_EQ(velora_diarize_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), VELORA_ERR_STRUCT_SIZE);
}

TEST(SortformerRun, AbortStopsTheRun) {
    SessionPtr s;
    velora_diarize_set_abort_callback(s.s, always, nullptr);
    const std::vector<float> pcm = sortformer_test::speech_like(1.0);
    EXPECT_EQ(velora_diarize_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s.s->aborted);
}

// Fed in pieces and flushed, the stream hands out the offline run's rows.
std::vector<float> streamed(velora_diarize_session *s, const std::vector<float> &pcm, size_t piece,
                            std::vector<int> *rows_per_feed = nullptr) {
    // begin sizes the stream memories, and a feed without it is refused.
    EXPECT_EQ(k_diarize_ops.stream_begin(s, nullptr), VELORA_OK);
    std::vector<float> rows;
    for (size_t at = 0; at < pcm.size(); at += piece) {
        DiarizeProbs out;
        // The last piece may be shorter than the others; 2500 samples in pieces of 1600 are fed as
        // 1600 and 900.
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        EXPECT_EQ(k_diarize_ops.stream_feed(s, pcm.data() + at, n, out), VELORA_OK);
        rows.insert(rows.end(), out.probs.begin(), out.probs.end());
        if (rows_per_feed != nullptr) rows_per_feed->push_back(out.n_frames);
    }
    DiarizeProbs out;
    // Hands out the rows still waiting for right context. They join the result but not
    // rows_per_feed, which has one entry per feed.
    EXPECT_EQ(k_diarize_ops.stream_flush(s, out), VELORA_OK);
    rows.insert(rows.end(), out.probs.begin(), out.probs.end());
    return rows;
}

TEST(SortformerStream, EqualsTheOfflineRunRowForRow) {
    const std::vector<float> pcm = sortformer_test::speech_like(9.0, 11); // 900 mel frames, 113 rows
    for (const char *preset : {static_cast<const char *>(nullptr), "small"}) {
        SCOPED_TRACE(preset != nullptr ? preset : "model");
        // Declared before the session, so the preset is in force when the session is opened and is
        // lifted only after the session is gone.
        std::unique_ptr<velora_test::ScopedEnv> env;
        if (preset != nullptr)
            env = std::make_unique<velora_test::ScopedEnv>("VELORA_SORTFORMER_STREAM_PRESET", preset);
        SessionPtr s;
        // Both runs use one session, so begin also has to clear what the offline run left in the
        // state.
        const DiarizeProbs off = offline(s.s, pcm);
        ASSERT_EQ(off.n_frames, 113);
        EXPECT_GT((*s).scratch.state.compress_count, 0); // the cache overflowed and was compressed
        // 1600 samples are 10 mel frames, so the feeds do not line up with groups of 8 frames and
        // rows must be carried across calls.
        const std::vector<float> rows = streamed(s.s, pcm, 1600);
        ASSERT_EQ(rows.size(), off.probs.size());
        for (size_t i = 0; i < rows.size(); ++i)
            ASSERT_NEAR(rows[i], off.probs[i], 1e-5) << "row " << i / 4;
    }
}

TEST(SortformerStream, FeedsWaitForAChunkAndItsRightContext) {
    SessionPtr s;
    const std::vector<float> pcm = sortformer_test::speech_like(2.0);
    std::vector<int> per_feed;
    const std::vector<float> rows = streamed(s.s, pcm, 160, &per_feed);
    // A chunk of 6 frames with 1 of right context needs 56 mel frames; after k feeds of 160 samples
    // k - 1 frames are complete, so feed 57 is the first to hand out rows.
    ASSERT_GE(per_feed.size(), 57u);
    for (size_t i = 0; i < 56; ++i)
        EXPECT_EQ(per_feed[i], 0) << i;
    // Only the 6 chunk rows come out. The seventh, the right context, belongs to the next chunk.
    EXPECT_EQ(per_feed[56], 6);
    EXPECT_EQ(rows.size() / 4, 25u); // ceil(200 / 8)
}

TEST(SortformerStream, FlushRightAfterBeginHandsOutNothing) {
    SessionPtr s;
    ASSERT_EQ(k_diarize_ops.stream_begin(s.s, nullptr), VELORA_OK);
    DiarizeProbs out;
    EXPECT_EQ(k_diarize_ops.stream_flush(s.s, out), VELORA_OK);
    EXPECT_EQ(out.n_frames, 0);
    EXPECT_TRUE(out.probs.empty());
}

TEST(SortformerStream, AbortBeforeAFeedLeavesTheBuffers) {
    SessionPtr s;
    ASSERT_EQ(k_diarize_ops.stream_begin(s.s, nullptr), VELORA_OK);
    const std::vector<float> pcm = sortformer_test::speech_like(0.2);
    DiarizeProbs out;
    ASSERT_EQ(k_diarize_ops.stream_feed(s.s, pcm.data(), 1600, out), VELORA_OK);
    velora_diarize_set_abort_callback(s.s, always, nullptr);
    EXPECT_EQ(k_diarize_ops.stream_feed(s.s, pcm.data() + 1600, 1600, out), VELORA_ERR_ABORTED);
    // Still the count of the first feed: the aborted one returned before taking in its samples.
    EXPECT_EQ((*s).push.samples_received, 1600);
    EXPECT_TRUE(s.s->aborted);
    // The callback is still installed, so the flush asks it too and stops.
    EXPECT_EQ(k_diarize_ops.stream_flush(s.s, out), VELORA_ERR_ABORTED);
}

TEST(SortformerStream, FeedWithoutBeginIsRefused) {
    SessionPtr s;
    const std::vector<float> pcm = sortformer_test::speech_like(0.5);
    DiarizeProbs out;
    // Never begun.
    EXPECT_EQ(k_diarize_ops.stream_feed(s.s, pcm.data(), 1600, out), VELORA_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(k_diarize_ops.stream_begin(s.s, nullptr), VELORA_OK);
    EXPECT_EQ(k_diarize_ops.stream_feed(s.s, pcm.data(), 1600, out), VELORA_OK);
    // After a reset the memories are unsized until the next begin.
    k_diarize_ops.stream_reset(s.s);
    EXPECT_EQ((*s).push.samples_received, 0);
    EXPECT_TRUE((*s).scratch.state.mean_silence_emb.empty());
    // The refusal has to come before any buffering, which the unchanged sample count below
    // confirms.
    EXPECT_EQ(k_diarize_ops.stream_feed(s.s, pcm.data(), pcm.size(), out), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ((*s).push.samples_received, 0);
    ASSERT_EQ(k_diarize_ops.stream_begin(s.s, nullptr), VELORA_OK);
    EXPECT_EQ(k_diarize_ops.stream_feed(s.s, pcm.data(), static_cast<int>(pcm.size()), out), VELORA_OK);
}

} // namespace
