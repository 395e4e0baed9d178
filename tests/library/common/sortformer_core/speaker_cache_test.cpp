// The memories of the diarization core on crafted predictions: the compression quota, the top-k
// boosts and their ties, the selection with silence slots and empty entries, the FIFO pops and the
// silence mean; and the chunk windows of the three chunking modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/sortformer_core/stream_core.h"

namespace {

using velora::sortformer::ChunkWindow;
using velora::sortformer::compress_spkcache;
using velora::sortformer::compression_counts;
using velora::sortformer::next_chunk_window;
using velora::sortformer::SortformerStreamParams;
using velora::sortformer::SortformerStreamState;
using velora::sortformer::streaming_update_sync;

constexpr float k_inf = std::numeric_limits<float>::infinity();

TEST(SortformerCompression, QuotaOfFourSpeakers) {
    SortformerStreamParams p;
    p.spkcache_len = 188;
    const auto c = compression_counts(p, 4);
    EXPECT_EQ(c.quota, 44);
    EXPECT_EQ(c.strong, 33);
    EXPECT_EQ(c.weak, 66);
    EXPECT_EQ(c.positive_min, 22);
    p.spkcache_len = 8; // quota 2 - 3 = -1: negative counts, floored
    const auto n = compression_counts(p, 4);
    EXPECT_EQ(n.quota, -1);
    EXPECT_EQ(n.strong, -1);
    EXPECT_EQ(n.weak, -2);
    EXPECT_EQ(n.positive_min, -1);
    EXPECT_EQ(compression_counts(p, 0).quota, -3);
}

TEST(SortformerCompression, TopKBoostTiesGoToTheEarlierFrame) {
    // Two speakers, four frames; speaker 0 has a tie between frames 1 and 3.
    std::vector<float> s = {0.1f, -k_inf, 0.5f, 1.0f, 0.2f, 2.0f, 0.5f, 3.0f};
    velora::sortformer::boost_topk_scores(s, 4, 2, 1, 2.0f);
    const float b = 2.0f * std::log(2.0f);
    EXPECT_FLOAT_EQ(s[2], 0.5f + b); // frame 1, speaker 0
    EXPECT_FLOAT_EQ(s[6], 0.5f);     // frame 3 loses the tie
    EXPECT_FLOAT_EQ(s[7], 3.0f + b); // speaker 1's best
    EXPECT_EQ(s[1], -k_inf);
    std::vector<float> t = s;
    velora::sortformer::boost_topk_scores(t, 4, 2, 0, 1.0f);
    EXPECT_EQ(t, s);
    // k past the frame count boosts every frame once; -inf stays.
    velora::sortformer::boost_topk_scores(t, 4, 2, 9, 1.0f);
    EXPECT_EQ(t[1], -k_inf);
    EXPECT_FLOAT_EQ(t[0], 0.1f + std::log(2.0f));
}

// Six frames of two speakers, embeddings (t, 10 + t), silence mean (-1, -2). With the boosts and
// the bonus off, the scores are: speaker 0 frames 0 and 3 0.4824, frame 1 0.3646; speaker 1 frame 2
// 0.4824, frame 5 0.2311; every other score -inf (probability not above 0.5).
SortformerStreamState crafted_cache() {
    SortformerStreamState st;
    st.spkcache_frames = 6;
    st.spkcache_preds = {0.9f, 0.1f, 0.8f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.7f};
    st.spkcache_preds_valid = true;
    for (int t = 0; t < 6; ++t) {
        st.spkcache.push_back(static_cast<float>(t));
        st.spkcache.push_back(10.0f + static_cast<float>(t));
    }
    st.mean_silence_emb = {-1.0f, -2.0f};
    return st;
}

SortformerStreamParams plain(int cache_len) {
    SortformerStreamParams p;
    p.spkcache_len = cache_len;
    p.silence_slots_per_speaker = 1;
    p.recent_frame_bonus = 0.0f;
    p.strong_boost_share = 0.0f;
    p.weak_boost_share = 0.0f;
    p.min_positive_share = 0.0f;
    return p;
}

std::vector<float> first_column(const std::vector<float> &rows, size_t width) {
    std::vector<float> out;
    for (size_t i = 0; i < rows.size(); i += width)
        out.push_back(rows[i]);
    return out;
}

TEST(SortformerCompression, SelectsBestFramesBySpeakerWithSilenceSlots) {
    SortformerStreamState st = crafted_cache();
    compress_spkcache(st, plain(5), 2, 2);
    // Selected: both silence slots (+inf), then speaker 0 frame 0 and 3 (tie, lower index first),
    // speaker 1 frame 2. Grouped by speaker, each silence slot after its speaker's frames.
    EXPECT_EQ(st.spkcache_frames, 5);
    EXPECT_EQ(first_column(st.spkcache, 2), (std::vector<float>{0, 3, -1, 2, -1}));
    EXPECT_EQ(st.spkcache_preds, (std::vector<float>{0.9f, 0.1f, 0.9f, 0.1f, 0.0f, 0.0f, 0.1f, 0.9f, 0.0f, 0.0f}));
    EXPECT_EQ(st.compress_count, 1);
}

TEST(SortformerCompression, FewerFiniteScoresThanSlotsFillWithSilence) {
    SortformerStreamState st = crafted_cache();
    compress_spkcache(st, plain(10), 2, 2);
    // Five finite candidates and two silence slots; the three entries left over are empty and last.
    EXPECT_EQ(st.spkcache_frames, 10);
    ASSERT_EQ(st.spkcache.size(), 20u);
    EXPECT_EQ(first_column(st.spkcache, 2), (std::vector<float>{0, 1, 3, -1, 2, 5, -1, -1, -1, -1}));
    EXPECT_FLOAT_EQ(st.spkcache[13], -2.0f);
    for (size_t i = 12; i < 20; ++i)
        EXPECT_EQ(st.spkcache_preds[i], 0.0f) << i;
}

TEST(SortformerCompression, NewestFramesBonusAndNonPositiveRemoval) {
    // Speaker 0 active on every frame; frames 0-2 score ln 0.5 + ln 1.2 < 0, frame 3 ln 1.9 > 0; without the
    // removal frames 0-2 would fill the other two entries.
    SortformerStreamState st;
    st.spkcache_frames = 4;
    st.spkcache_preds = {0.6f, 0.5f, 0.6f, 0.5f, 0.6f, 0.5f, 0.95f, 0.0f};
    st.spkcache_preds_valid = true;
    st.spkcache = {0, 0, 1, 1, 2, 2, 3, 3};
    st.mean_silence_emb = {-1, -1};
    SortformerStreamParams p = plain(3);
    p.silence_slots_per_speaker = 0;
    p.min_positive_share = 1.0f; // quota 1: one positive score switches the removal on
    compress_spkcache(st, p, 2, 2);
    // Only frame 3 keeps a score; the other two entries are empty.
    EXPECT_EQ(first_column(st.spkcache, 2), (std::vector<float>{3, -1, -1}));
}

TEST(SortformerFifo, OverflowPopsTheUpdatePeriod) {
    struct Case {
        int fifo_len, period, held, added, popped;
    };
    // held + added frames in the FIFO; popped = min(frames, max(period, frames - fifo_len)).
    for (const Case &c : {Case{4, 3, 3, 2, 3}, Case{0, 10, 0, 2, 2}, Case{4, 1, 4, 3, 3}, Case{8, 3, 2, 3, 0}}) {
        SCOPED_TRACE(testing::Message() << c.fifo_len << "/" << c.period << "/" << c.held << "+" << c.added);
        SortformerStreamParams p;
        p.fifo_len = c.fifo_len;
        p.spkcache_update_period = c.period;
        p.spkcache_len = 100;
        SortformerStreamState st;
        st.mean_silence_emb = {0.0f};
        for (int i = 0; i < c.held; ++i) {
            st.fifo.push_back(static_cast<float>(i));
            st.fifo_preds.push_back(0.9f);
        }
        st.fifo_frames = c.held;
        std::vector<float> emb, preds(static_cast<size_t>(c.held), 0.9f);
        for (int i = 0; i < c.added; ++i) {
            emb.push_back(100.0f + static_cast<float>(i));
            preds.push_back(0.8f);
        }
        streaming_update_sync(st, p, 1, 1, emb.data(), c.added, preds.data(), c.held + c.added, 0, 0);
        EXPECT_EQ(st.spkcache_frames, c.popped);
        EXPECT_EQ(st.fifo_frames, c.held + c.added - c.popped);
        EXPECT_EQ(st.emitted_frames, c.added);
        EXPECT_EQ(st.pending_preds.size(), static_cast<size_t>(c.added));
        EXPECT_FALSE(st.spkcache_preds_valid);
    }
}

TEST(SortformerFifo, SilentFramesLeavingTheFifoUpdateTheMean) {
    SortformerStreamParams p;
    p.fifo_len = 0;
    p.spkcache_update_period = 1;
    p.spkcache_len = 100;
    SortformerStreamState st;
    st.mean_silence_emb = {2.0f, 2.0f};
    st.silence_frames = 1;
    // Chunk of 4 rows: 1 left context, 2 new, 1 right context. Frame 0 silent (sum 0.1), frame 1 not.
    const std::vector<float> emb = {9, 9, 4, 6, 7, 7, 9, 9};
    const std::vector<float> preds = {0.5f, 0.5f, 0.05f, 0.05f, 0.6f, 0.1f, 0.5f, 0.5f};
    streaming_update_sync(st, p, 2, 2, emb.data(), 4, preds.data(), 4, 1, 1);
    EXPECT_EQ(st.silence_frames, 2);
    EXPECT_FLOAT_EQ(st.mean_silence_emb[0], 3.0f); // (4 + 2 x 1) / 2
    EXPECT_FLOAT_EQ(st.mean_silence_emb[1], 4.0f);
    EXPECT_EQ(st.spkcache, (std::vector<float>{4, 6, 7, 7}));
    EXPECT_EQ(st.pending_preds, (std::vector<float>{0.05f, 0.05f, 0.6f, 0.1f}));
}

TEST(SortformerFifo, FirstCacheOverflowTakesPredictionsFromTheChunk) {
    SortformerStreamParams p;
    p.fifo_len = 0;
    p.spkcache_update_period = 1;
    p.spkcache_len = 2;
    p.silence_slots_per_speaker = 0;
    SortformerStreamState st;
    st.mean_silence_emb = {0.0f};
    st.spkcache = {1, 2};
    st.spkcache_frames = 2;
    // Rows: 2 cache frames, then 1 new frame.
    const std::vector<float> emb = {3};
    const std::vector<float> preds = {0.9f, 0.2f, 0.95f};
    streaming_update_sync(st, p, 1, 1, emb.data(), 1, preds.data(), 3, 0, 0);
    EXPECT_TRUE(st.spkcache_preds_valid);
    EXPECT_EQ(st.spkcache_frames, 2);
    // Frame 1 (p 0.2) goes; frames 0 and 2 stay.
    EXPECT_EQ(st.spkcache, (std::vector<float>{1, 3}));
    EXPECT_EQ(st.spkcache_preds, (std::vector<float>{0.9f, 0.95f}));
}

TEST(SortformerChunks, KnownEndWindows) {
    SortformerStreamParams p;
    p.chunk_len = 6;
    p.lc = 1;
    p.rc = 1;
    ChunkWindow w;
    // 100 mel frames: chunks at 0, 48, 96.
    ASSERT_TRUE(next_chunk_window(p, 8, 0, 0, 100, 100, w));
    EXPECT_EQ(w.start, 0);
    EXPECT_EQ(w.stop, 56);
    EXPECT_EQ(w.lc_frames, 0);
    EXPECT_EQ(w.rc_frames, 1);
    EXPECT_EQ(w.next_pos, 48);
    ASSERT_TRUE(next_chunk_window(p, 8, 48, 1, 100, 100, w));
    EXPECT_EQ(w.start, 40);
    EXPECT_EQ(w.stop, 100);
    EXPECT_EQ(w.lc_frames, 1);
    EXPECT_EQ(w.rc_frames, 1); // 4 mel frames of right context round up
    EXPECT_EQ(w.next_pos, 96);
    ASSERT_TRUE(next_chunk_window(p, 8, 96, 2, 100, 100, w));
    EXPECT_EQ(w.start, 88);
    EXPECT_EQ(w.stop, 100);
    EXPECT_EQ(w.rc_frames, 0);
    EXPECT_EQ(w.next_pos, 100);
    EXPECT_FALSE(next_chunk_window(p, 8, 100, 3, 100, 100, w));
}

TEST(SortformerChunks, OpenEndWaitsForTheRightContext) {
    SortformerStreamParams p;
    p.chunk_len = 6;
    ChunkWindow w;
    EXPECT_FALSE(next_chunk_window(p, 8, 0, 0, -1, 55, w));
    ASSERT_TRUE(next_chunk_window(p, 8, 0, 0, -1, 56, w));
    EXPECT_EQ(w.stop, 56);
    EXPECT_EQ(w.next_pos, 48);
    ASSERT_TRUE(next_chunk_window(p, 8, 48, 1, -1, 200, w));
    EXPECT_EQ(w.start, 40);
    EXPECT_EQ(w.stop, 104);
    EXPECT_EQ(w.lc_frames, 1);
}

TEST(SortformerChunks, CacheAlignedWindows) {
    SortformerStreamParams p;
    p.chunk_len = 2;
    p.lc = p.rc = 0;
    p.first_chunk_mel_frames = 17;
    p.mel_cache_frames = 9;
    p.drop_pre_encoded = 2;
    ChunkWindow w;
    ASSERT_TRUE(next_chunk_window(p, 8, 0, 0, 60, 60, w));
    EXPECT_EQ(w.start, 0);
    EXPECT_EQ(w.stop, 17);
    EXPECT_FALSE(w.drop_pre_encoded);
    ASSERT_TRUE(next_chunk_window(p, 8, 17, 1, 60, 60, w));
    EXPECT_EQ(w.start, 8);
    EXPECT_EQ(w.stop, 33);
    EXPECT_TRUE(w.drop_pre_encoded);
    EXPECT_EQ(w.lc_frames + w.rc_frames, 0);
    ASSERT_TRUE(next_chunk_window(p, 8, 49, 3, 60, 60, w));
    EXPECT_EQ(w.stop, 60);
}

} // namespace
