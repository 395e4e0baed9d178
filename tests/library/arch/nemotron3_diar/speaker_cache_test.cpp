// The speaker-cache update on synthetic predictions: the FIFO overflow into the cache and its
// compression at the built-in sizes (quotas, silence rows, a frame kept for two speakers), the
// placeholder kept above every candidate, the boosts switched off, the reference picks with their
// range check, and the ".npy" reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/speaker_cache.h"
#include "arch/nemotron3_diar/stream_params.h"
#include "common/diar/speaker_cache.h"
#include "debug_dump.h"
#include "support/temp_dir.h"

namespace {

using velora::nemotron3_diar::StreamParams;
using velora::nemotron3_diar::StreamState;

constexpr int S = 4, D = 3;

// Embedding of frame t: (t, t + 0.5, -t), so a gathered row names its frame.
std::vector<float> embeddings(int frames, int first = 0) {
    std::vector<float> e;
    for (int t = first; t < first + frames; ++t)
        e.insert(e.end(), {static_cast<float>(t), t + 0.5f, -static_cast<float>(t)});
    return e;
}

const std::vector<float> k_sil = {7.0f, 8.0f, 9.0f};

// One chunk of the built-in geometry: 380 window frames (340 own, right context 40), predictions of
// every speaker from `pred(t, k)`.
template <class Pred> StreamState first_chunk(const StreamParams &p, Pred pred) {
    StreamState st;
    const int T = 380;
    std::vector<float> preds(static_cast<size_t>(T) * S);
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < S; ++k)
            preds[static_cast<size_t>(t) * S + k] = pred(t, k);
    velora::nemotron3_diar::streaming_update(st, p, S, D, embeddings(T), T, preds, 0, 40, k_sil);
    return st;
}

int frame_of(const std::vector<float> &cache, int row) { return static_cast<int>(cache[static_cast<size_t>(row) * D]); }
bool is_silence(const std::vector<float> &cache, int row) {
    return cache[static_cast<size_t>(row) * D] == 7.0f && cache[static_cast<size_t>(row) * D + 2] == 9.0f;
}

TEST(Nemotron3SpeakerCache, QuotasOfTheBuiltInSizes) {
    const StreamParams p;
    const velora::diar::CompressionCounts c = velora::diar::compression_counts(
        velora::nemotron3_diar::cache_params(p), S, velora::nemotron3_diar::compression_rules(k_sil));
    EXPECT_EQ(c.quota, 65);
    EXPECT_EQ(c.strong, 48);
    EXPECT_EQ(c.weak, 97);
    EXPECT_EQ(c.positive_min, 32);
}

TEST(Nemotron3SpeakerCache, FirstChunkFillsTheFifoAndCompressesTheCache) {
    // Speaker k speaks in frames with t % 4 == k (75 frames each of the 300 that leave the FIFO). The
    // cache is grouped by speaker, each group in time order and closed by its silence slot; the strong
    // boost guarantees every speaker its 48 best frames.
    const StreamState st =
        first_chunk(StreamParams{}, [](int t, int k) { return t % 4 == k ? 0.9f - 0.001f * (t % 7) : 0.05f; });
    const auto &c = st.cache;
    EXPECT_EQ(c.fifo_frames, 40);
    EXPECT_EQ(frame_of(c.fifo, 0), 300);
    EXPECT_EQ(c.spkcache_frames, 264);
    EXPECT_EQ(c.compress_count, 1);
    EXPECT_TRUE(c.spkcache_preds_valid);
    ASSERT_EQ(c.spkcache.size(), 264u * D);
    int row = 0;
    for (int k = 0; k < S; ++k) {
        int run = 0;
        for (; row < 264 && !is_silence(c.spkcache, row); ++row, ++run) {
            const int f = frame_of(c.spkcache, row);
            EXPECT_EQ(f % 4, k) << row;
            if (run > 0) {
                EXPECT_LT(frame_of(c.spkcache, row - 1), f) << row;
            }
            EXPECT_GT(c.spkcache_preds[static_cast<size_t>(row) * S + k], 0.5f);
        }
        EXPECT_GE(run, 48) << k;
        ASSERT_LT(row, 264);
        for (int j = 0; j < S; ++j)
            EXPECT_EQ(c.spkcache_preds[static_cast<size_t>(row) * S + j], 0.0f);
        ++row; // the silence slot
    }
    EXPECT_EQ(row, 264);
    EXPECT_TRUE(c.pending_preds.empty());
}

TEST(Nemotron3SpeakerCache, AllPredictionsLowGiveOnlySilenceRows) {
    const StreamState st = first_chunk(StreamParams{}, [](int t, int) { return t % 2 ? 0.5f : 0.1f; });
    const auto &c = st.cache;
    ASSERT_EQ(c.spkcache_frames, 264);
    for (int r = 0; r < 264; ++r)
        EXPECT_TRUE(is_silence(c.spkcache, r)) << r;
    for (float v : c.spkcache_preds)
        EXPECT_EQ(v, 0.0f);
}

TEST(Nemotron3SpeakerCache, FrameOfTwoSpeakersIsKeptForEach) {
    // Speakers 0 and 1 both active in frame 10 only, at high confidence; nobody else speaks.
    const StreamState st = first_chunk(StreamParams{}, [](int t, int k) { return t == 10 && k < 2 ? 0.95f : 0.01f; });
    const auto &c = st.cache;
    int kept = 0;
    for (int r = 0; r < 264; ++r)
        if (!is_silence(c.spkcache, r)) {
            EXPECT_EQ(frame_of(c.spkcache, r), 10);
            ++kept;
        }
    EXPECT_EQ(kept, 2);
    // Speaker 0's pick, then speaker 0's silence slot, then speaker 1's pick.
    EXPECT_EQ(frame_of(c.spkcache, 0), 10);
    EXPECT_TRUE(is_silence(c.spkcache, 1));
    EXPECT_EQ(frame_of(c.spkcache, 2), 10);
}

// A file's max_index below the candidate count used to turn a real pick of that index into a silence row.
TEST(Nemotron3SpeakerCache, PlaceholderStaysAboveEveryCandidate) {
    const auto pred = [](int t, int k) { return t % 4 == k ? 0.9f - 0.001f * (t % 7) : 0.05f; };
    const StreamState want = first_chunk(StreamParams{}, pred);
    StreamParams low;
    low.max_index = 264; // candidate 264: speaker 0's frame 264, a recent frame that is always kept
    const StreamState got = first_chunk(low, pred);
    EXPECT_EQ(got.cache.spkcache, want.cache.spkcache);
    EXPECT_EQ(got.cache.spkcache_preds, want.cache.spkcache_preds);
}

TEST(Nemotron3SpeakerCache, ZeroBoostsAddNothing) {
    // Without the recent-frame bonus and the strong and weak boosts every frame of one speaker scores
    // alike, so the picks follow the selection's tie order; with them the later frames win.
    const auto pred = [](int t, int k) { return k == 0 ? 0.9f : 0.01f; };
    StreamParams none;
    none.scores_boost_latest = 0.0f;
    none.strong_boost_rate = 0.0f;
    none.weak_boost_rate = 0.0f;
    const StreamState flat = first_chunk(none, pred);
    const StreamState boosted = first_chunk(StreamParams{}, pred);
    EXPECT_NE(flat.cache.spkcache, boosted.cache.spkcache);
    // 260 of speaker 0's 300 frames are kept; the recent frames (264 to 299) get the bonus and all stay.
    std::vector<int> frames;
    for (int r = 0; r < 264; ++r)
        if (!is_silence(boosted.cache.spkcache, r)) frames.push_back(frame_of(boosted.cache.spkcache, r));
    EXPECT_EQ(frames.size(), 260u);
    for (int f = 264; f < 300; ++f)
        EXPECT_NE(std::find(frames.begin(), frames.end(), f), frames.end()) << f;
}

TEST(Nemotron3SpeakerCache, NoCompressionWhileTheCacheFits) {
    StreamParams p;
    p.spkcache_len = 400;
    const StreamState st = first_chunk(p, [](int, int k) { return k == 1 ? 0.8f : 0.1f; });
    EXPECT_EQ(st.cache.spkcache_frames, 300);
    EXPECT_EQ(st.cache.compress_count, 0);
    EXPECT_EQ(frame_of(st.cache.spkcache, 299), 299);
}

void write_npy(const std::string &path, const std::string &descr, const std::vector<int64_t> &values, int version = 1) {
    std::string header =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(values.size()) + ",), }";
    const size_t lead = version == 1 ? 10 : 12;
    while ((lead + header.size() + 1) % 64 != 0)
        header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    out.write("\x93NUMPY", 6);
    out.put(static_cast<char>(version));
    out.put(0);
    const uint32_t len = static_cast<uint32_t>(header.size());
    for (int i = 0; i < (version == 1 ? 2 : 4); ++i)
        out.put(static_cast<char>((len >> (8 * i)) & 0xff));
    out << header;
    for (int64_t v : values) {
        if (descr == "|b1") {
            out.put(static_cast<char>(v));
            continue;
        }
        for (int i = 0; i < 8; ++i)
            out.put(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
    }
}

TEST(Nemotron3SpeakerCache, NpyReader) {
    velora_test::TempDir dir;
    std::vector<int64_t> idx(264);
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = static_cast<int64_t>(i) * 3 - 7;
    std::vector<int64_t> got;
    write_npy(dir.file("v2.npy"), "<i8", idx, 2);
    ASSERT_TRUE(velora::nemotron3_diar::read_npy_1d(dir.file("v2.npy"), got));
    EXPECT_EQ(got, idx);
    write_npy(dir.file("v1.npy"), "|b1", {1, 0, 1});
    ASSERT_TRUE(velora::nemotron3_diar::read_npy_1d(dir.file("v1.npy"), got));
    EXPECT_EQ(got, (std::vector<int64_t>{1, 0, 1}));
    write_npy(dir.file("f8.npy"), "<f8", {1, 2});
    EXPECT_FALSE(velora::nemotron3_diar::read_npy_1d(dir.file("f8.npy"), got));
    EXPECT_FALSE(velora::nemotron3_diar::read_npy_1d(dir.file("absent.npy"), got));
    std::ofstream(dir.file("short.npy"), std::ios::binary) << "\x93NUMPY";
    EXPECT_FALSE(velora::nemotron3_diar::read_npy_1d(dir.file("short.npy"), got));
}

// Reference picks past the cache's rows used to be gathered out of bounds; they become silence rows.
// The dump switch is read once per process, so this runs in a child.
int reference_picks_child() {
    velora_test::TempDir dir;
    setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
    setenv("VELORA_NEMOTRON3_DIAR_COMPRESS_FROM_REF", dir.path().c_str(), 1);
    velora::debug::init();
    if (!velora::debug::enabled()) return 2;
    std::vector<int64_t> idx(264, 5), flags(264, 0);
    idx[1] = 300;     // past the 300 cache rows
    idx[2] = 1000000; // far past
    idx[3] = -4;
    flags[4] = 1;
    write_npy(dir.path() + "/compress.000.topk_indices.npy", "<i8", idx);
    write_npy(dir.path() + "/compress.000.is_disabled.npy", "|b1", flags);
    const StreamState st = first_chunk(StreamParams{}, [](int, int k) { return k == 0 ? 0.9f : 0.1f; });
    const auto &c = st.cache;
    if (frame_of(c.spkcache, 0) != 5 || frame_of(c.spkcache, 5) != 5) return 3;
    for (int r = 1; r <= 4; ++r)
        if (!is_silence(c.spkcache, r)) return 10 + r;
    return 0;
}

TEST(Nemotron3SpeakerCache, ReferencePicksOutsideTheCacheAreDisabled) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(reference_picks_child()), ::testing::ExitedWithCode(0), "");
}

} // namespace
