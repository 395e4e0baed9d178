// Piece lengths, offline quiet points, live flush points and packet levels on synthetic audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helper/pieces.h"

namespace {

using namespace vorn::pieces;

TEST(Pieces, LengthFollowsTheModelLimit) {
    struct Case {
        int64_t max_ms;
        size_t samples;
    } const cases[] = {
        {30000, 432000},                         // 30 s model: 27 s pieces
        {4000, 16000},                           // 4 s: raised to the 1 s floor
        {1, 16000},                              // below the margin: the floor
        {3000, 16000},                           // exactly the margin
        {0, 4800000},                            // no stated limit: 5 minutes
        {-7, 4800000},     {303000, 4800000},    // exactly the cap
        {302999, 4799984}, {INT64_MAX, 4800000}, // never overflows
    };
    for (const auto &c : cases)
        EXPECT_EQ(piece_samples(c.max_ms), c.samples) << c.max_ms;
}

TEST(Pieces, SessionLimitWinsWhenKnown) {
    EXPECT_EQ(effective_max_ms(10000, 30000), 10000);
    EXPECT_EQ(effective_max_ms(0, 30000), 30000);
    EXPECT_EQ(effective_max_ms(-1, 30000), 30000);
    EXPECT_EQ(effective_max_ms(std::nullopt, 30000), 30000);
}

// Loud noise everywhere but in the given stretches, which hold `level`.
std::vector<float> noisy(size_t n, std::vector<std::pair<size_t, size_t>> quiet = {}, float level = 0.0f) {
    std::vector<float> x(n);
    uint32_t state = 12345;
    for (auto &v : x) {
        state = state * 1664525u + 1013904223u;
        v = 0.2f + 0.3f * static_cast<float>(state >> 8) / 16777216.0f; // never quiet
        if (state & 1) v = -v;
    }
    for (auto [from, to] : quiet)
        for (size_t i = from; i < to && i < n; ++i)
            x[i] = level;
    return x;
}

TEST(Pieces, OfflineCutLandsInTheFirstQuietestWindow) {
    // A 60 s recording, 30 s model (pieces of 432000): the search runs from 112000 in 320-sample
    // windows; digital silence from 300000 on makes the first whole silent window (300160) win
    // over the later ones of equal energy.
    const auto x = noisy(960000, {{300000, 303200}});
    EXPECT_EQ(offline_cut(x.data(), x.size(), 0, 432000), 300160u + 160u);
}

TEST(Pieces, OfflineCutIgnoresQuietBeforeTheSearchRange) {
    // Quiet within the first second of the piece, or more than 20 s before its stop, is not looked at.
    const auto x = noisy(960000, {{100, 15000}, {500000, 520000}});
    const size_t cut = offline_cut(x.data(), x.size(), 0, 432000);
    EXPECT_GE(cut, 112000u + 160u);
    EXPECT_LE(cut, 432000u - 160u);
    const size_t later = offline_cut(x.data(), x.size(), 400000, 432000); // lo = 512000
    EXPECT_EQ(later, 512000u + 160u);
}

TEST(Pieces, OfflineCutRemainderRules) {
    const auto x = noisy(1000000);
    // 28 s with 27 s pieces: less than 2 s would remain, so one piece takes everything.
    EXPECT_EQ(offline_cut(x.data(), 448000, 0, 432000), 448000u);
    // Just under 2 s more than a piece: still one piece, longer than the piece length.
    EXPECT_EQ(offline_cut(x.data(), 432000 + 31999, 0, 432000), 432000u + 31999u);
    // At the 1 s floor the search range is empty: cuts at exactly start + 16000.
    EXPECT_EQ(offline_cut(x.data(), 100000, 0, 16000), 16000u);
    EXPECT_EQ(offline_cut(x.data(), 100000, 48000, 16000), 64000u);
    EXPECT_EQ(offline_cut(x.data(), 100000, 64000, 16000), 100000u); // 36000 left: 20000 would remain
    // The last window searched ends exactly at the stop.
    const auto q = noisy(200000, {{47900, 48000}});
    EXPECT_EQ(offline_cut(q.data(), q.size(), 0, 48000), 47680u + 160u);
}

TEST(Pieces, OfflineCutOnUniformAudioTakesTheFirstWindow) {
    const std::vector<float> x(960000, 0.25f);
    EXPECT_EQ(offline_cut(x.data(), x.size(), 0, 432000), 112000u + 160u);
}

TEST(Pieces, OfflineCutNeverChoosesANonFiniteWindow) {
    std::vector<float> x(960000, 0.25f);
    x[112000] = std::numeric_limits<float>::quiet_NaN();      // the first window's energy is NaN
    x[112000 + 320] = std::numeric_limits<float>::infinity(); // the second one's is infinite
    EXPECT_EQ(offline_cut(x.data(), x.size(), 0, 432000), 112640u + 160u);
    std::vector<float> all_nan(960000, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(offline_cut(all_nan.data(), all_nan.size(), 0, 432000), 432000u); // no window qualifies
}

TEST(Pieces, LiveWindowFromThePieceLength) {
    EXPECT_EQ(live_window(432000).window, 144000u);
    EXPECT_EQ(live_window(432000).minimum, 64000u);
    EXPECT_EQ(live_window(16000).window, 16000u);
    EXPECT_EQ(live_window(16000).minimum, 16000u);
    EXPECT_EQ(live_window(100000).window, 100000u);
    EXPECT_EQ(live_window(100000).minimum, 64000u);
}

TEST(Pieces, LiveFlushAtTheMiddleOfTheQuietestRun) {
    const LiveWindow w = live_window(432000);
    // 3.9 s of sound: nothing yet, whatever it holds.
    EXPECT_EQ(live_flush_length(std::vector<float>(62400, 0.0f).data(), 62400, w), 0u);
    // 4 s of noise and 0.5 s of silence: the first silent run of 8 frames starts at frame 75 of the
    // last 2 s (from 40000), so the flush takes 40000 + 75 * 320 + 1280 samples.
    auto x = noisy(72000, {{64000, 72000}});
    EXPECT_EQ(live_flush_length(x.data(), x.size(), w), 40000u + 75u * 320u + 1280u);
    // A pause of mean square 0.0009 is quiet enough, one of 0.0011 is not.
    x = noisy(72000, {{64000, 72000}}, 0.03f);
    EXPECT_EQ(live_flush_length(x.data(), x.size(), w), 65280u);
    x = noisy(72000, {{64000, 72000}}, 0.0332f);
    EXPECT_EQ(live_flush_length(x.data(), x.size(), w), 0u);
    // No pause: nothing until a full window, which is then taken whole.
    x = noisy(143999);
    EXPECT_EQ(live_flush_length(x.data(), x.size(), w), 0u);
    x = noisy(150000);
    EXPECT_EQ(live_flush_length(x.data(), x.size(), w), 144000u);
}

TEST(Pieces, LiveFlushNeedsEightWholeFrames) {
    // With the 1 s floor the minimum equals the window: a full window flushes at once.
    const LiveWindow floor = live_window(16000);
    EXPECT_EQ(live_flush_length(std::vector<float>(15999).data(), 15999, floor), 0u);
    EXPECT_EQ(live_flush_length(std::vector<float>(20000).data(), 20000, floor), 16000u);
    // A buffer shorter than 2 s is searched from its start; fewer than 8 frames give nothing.
    const LiveWindow tiny{100000, 2000};
    EXPECT_EQ(live_flush_length(std::vector<float>(2559).data(), 2559, tiny), 0u); // 7 frames
    EXPECT_EQ(live_flush_length(std::vector<float>(2560).data(), 2560, tiny), 1280u);
}

TEST(Pieces, PacketLevelInSinglePrecision) {
    EXPECT_EQ(packet_rms(nullptr, 0), 0.0f);
    const float ones[] = {1.0f, -1.0f, 1.0f, -1.0f};
    EXPECT_EQ(packet_rms(ones, 4), 1.0f);
    const float mixed[] = {0.5f, 0.25f, -0.125f};
    float s = 0.0f;
    for (float v : mixed)
        s += v * v;
    EXPECT_EQ(packet_rms(mixed, 3), std::sqrt(s / 3.0f));
    const float inf[] = {std::numeric_limits<float>::infinity()};
    EXPECT_TRUE(std::isinf(packet_rms(inf, 1)));
}

} // namespace
