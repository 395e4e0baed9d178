// The long-form splitter: the single-pass limit, the cut at the quietest window of the overlap zone
// (ties keep the earlier window), the middle of a region no wider than a window, and contiguous
// pieces that cover the input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arch/cohere_v2/chunker.h"

namespace {

using velora::cohere_v2::ChunkerParams;
using velora::cohere_v2::ChunkSpan;

ChunkerParams params(int rate, float max_s, float overlap_s, int window) {
    ChunkerParams p;
    p.sample_rate = rate;
    p.max_audio_clip_s = max_s;
    p.overlap_s = overlap_s;
    p.energy_window_samples = window;
    return p;
}

TEST(CohereV2Chunker, SinglePassLimit) {
    const ChunkerParams p = params(16000, 35.0f, 5.0f, 1600);
    EXPECT_TRUE(velora::cohere_v2::fits_single_pass(480000, p)); // exactly 30 s
    EXPECT_FALSE(velora::cohere_v2::fits_single_pass(480001, p));
    EXPECT_TRUE(velora::cohere_v2::fits_single_pass(0, params(16000, 5.0f, 6.0f, 1)));
    EXPECT_FALSE(velora::cohere_v2::fits_single_pass(1, params(16000, 5.0f, 6.0f, 1)));
    EXPECT_FALSE(velora::cohere_v2::fits_single_pass(1, params(16000, std::numeric_limits<float>::quiet_NaN(), 0, 1)));
}

TEST(CohereV2Chunker, Cuts) {
    struct Case {
        const char *what;
        ChunkerParams p;
        size_t n;
        size_t silence_at; // start of 5 silent samples; 0 for none
        std::vector<ChunkSpan> expected;
    };
    // 10 samples a second: pieces of at most 100 samples, a search zone of the last 20.
    const Case cases[] = {
        {"short input", params(10, 10.0f, 2.0f, 5), 100, 0, {{0, 100}}},
        {"equal windows keep the earliest", params(10, 10.0f, 2.0f, 5), 150, 0, {{0, 80}, {80, 150}}},
        {"silence moves the cut", params(10, 10.0f, 2.0f, 5), 150, 90, {{0, 90}, {90, 150}}},
        {"window as wide as the zone cuts in its middle", params(10, 10.0f, 2.0f, 20), 150, 0, {{0, 90}, {90, 150}}},
        {"zone wider than the piece searches the whole piece",
         params(10, 10.0f, 20.0f, 200),
         150,
         0,
         {{0, 50}, {50, 150}}},
        {"three pieces", params(10, 10.0f, 2.0f, 5), 250, 0, {{0, 80}, {80, 160}, {160, 250}}},
    };
    for (const Case &c : cases) {
        std::vector<float> pcm(c.n, 0.5f);
        if (c.silence_at > 0)
            for (size_t i = c.silence_at; i < c.silence_at + 5; ++i)
                pcm[i] = 0.0f;
        const auto spans = velora::cohere_v2::split_audio_chunks_energy(pcm.data(), c.n, c.p);
        ASSERT_EQ(spans.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].start, c.expected[i].start) << c.what << " piece " << i;
            EXPECT_EQ(spans[i].end, c.expected[i].end) << c.what << " piece " << i;
        }
    }
}

TEST(CohereV2Chunker, PiecesCoverTheInput) {
    std::vector<float> pcm(1000003);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::sin(static_cast<float>(i) * 0.01f) * (1.0f + static_cast<float>(i % 7919) / 7919.0f);
    const auto spans = velora::cohere_v2::split_audio_chunks_energy(pcm.data(), pcm.size(), params(16000, 35, 5, 1600));
    ASSERT_GE(spans.size(), 2u);
    uint64_t at = 0;
    for (const ChunkSpan &s : spans) {
        EXPECT_EQ(s.start, at);
        EXPECT_LE(s.end - s.start, 560000u);
        at = s.end;
    }
    EXPECT_EQ(at, pcm.size());
}

} // namespace
