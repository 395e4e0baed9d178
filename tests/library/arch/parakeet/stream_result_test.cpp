// Parakeet stream results: the result that grows by each feed's tokens equals the one built from all
// of them at once, and the final result of every stream mode has the words and the segment that the
// offline result builder makes of the same tokens, trimmed to the timestamp kind the stream asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_chunk.h"
#include "harness.h"

namespace {

using parakeet_test::Library;
using velora::parakeet::ParakeetModel;
using velora::parakeet::ParakeetSession;
using velora::parakeet::TdtToken;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

const std::string k_mark = "\xE2\x96\x81";

void expect_same_result(const velora_session::ResultSet &got, const velora_session::ResultSet &want,
                        const std::string &where) {
    EXPECT_EQ(got.result_valid, want.result_valid) << where;
    EXPECT_EQ(got.timestamp_kind, want.timestamp_kind) << where;
    EXPECT_EQ(got.full_text, want.full_text) << where;
    EXPECT_EQ(got.raw_text, want.raw_text) << where;
    ASSERT_EQ(got.tokens.size(), want.tokens.size()) << where;
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        const auto &a = got.tokens[i], &b = want.tokens[i];
        EXPECT_EQ(a.id, b.id) << where << " token " << i;
        EXPECT_EQ(a.text, b.text) << where << " token " << i;
        EXPECT_EQ(a.t0_ms, b.t0_ms) << where << " token " << i;
        EXPECT_EQ(a.t1_ms, b.t1_ms) << where << " token " << i;
        EXPECT_EQ(a.word, b.word) << where << " token " << i;
    }
    ASSERT_EQ(got.words.size(), want.words.size()) << where;
    for (size_t i = 0; i < got.words.size(); ++i) {
        const auto &a = got.words[i], &b = want.words[i];
        EXPECT_EQ(a.text, b.text) << where << " word " << i;
        EXPECT_EQ(a.t0_ms, b.t0_ms) << where << " word " << i;
        EXPECT_EQ(a.t1_ms, b.t1_ms) << where << " word " << i;
        EXPECT_EQ(a.first_token, b.first_token) << where << " word " << i;
        EXPECT_EQ(a.n_tokens, b.n_tokens) << where << " word " << i;
    }
    ASSERT_EQ(got.segments.size(), want.segments.size()) << where;
    for (size_t i = 0; i < got.segments.size(); ++i) {
        const auto &a = got.segments[i], &b = want.segments[i];
        EXPECT_EQ(a.text, b.text) << where;
        EXPECT_EQ(a.t0_ms, b.t0_ms) << where;
        EXPECT_EQ(a.t1_ms, b.t1_ms) << where;
        EXPECT_EQ(a.n_words, b.n_words) << where;
        EXPECT_EQ(a.n_tokens, b.n_tokens) << where;
    }
}

// Stream tokens arrive in batches, with control and locale tokens, lone word marks that leave the
// text ending in a blank, and (buffered) tokens past the audio received so far: after every batch
// the result that grew equals the one a fresh session builds from all the tokens, and the hook's
// report says it kept the result it found.
TEST(ParakeetStreamResult, GrowingResultEqualsOneBuiltFromEveryToken) {
    const ParakeetModel &m = parakeet_test::compact_model("rnnt");
    const ParakeetFixture &fx = parakeet_test::compact_fixture("rnnt");
    const std::vector<std::vector<std::string>> batches = {
        {k_mark}, {"<en-US>", k_mark + "the", "<unk>"}, {k_mark, k_mark}, {k_mark + "new", "ed"},
        {},       {k_mark, "c", "a", "t", k_mark},      {"<en-US>"},      {k_mark + "york", "ing", k_mark + "mat"},
    };
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "cache-aware");
        ParakeetSession grown;
        grown.model = const_cast<ParakeetModel *>(&m);
        grown.buffered.active = buffered;
        int32_t frame = 0;
        for (size_t b = 0; b < batches.size(); ++b) {
            for (const std::string &piece : batches[b]) {
                const int32_t id = fx.piece_id(piece);
                ASSERT_GE(id, 0) << piece;
                grown.stream_tokens.push_back({id, 0.5f, frame, 1});
                frame += 2;
            }
            // The audio received lags the newest tokens by about two frames.
            grown.stream_audio_received_us = (static_cast<int64_t>(frame) * 80 - 150) * 1000;
            const std::string text_before = grown.result.full_text;
            const size_t tokens_before = grown.result.tokens.size();
            velora::parakeet::keep_result(grown);
            velora::parakeet::rebuild_streaming_result_text(grown, m);
            EXPECT_EQ(grown.stream_kept_text, text_before.size());
            EXPECT_EQ(grown.stream_kept_tokens, tokens_before);
            EXPECT_EQ(grown.result.full_text.compare(0, text_before.size(), text_before), 0);

            ParakeetSession whole;
            whole.model = grown.model;
            whole.buffered.active = buffered;
            whole.stream_tokens = grown.stream_tokens;
            whole.stream_audio_received_us = grown.stream_audio_received_us;
            velora::parakeet::rebuild_streaming_result_text(whole, m);
            expect_same_result(grown.result, whole.result, "batch " + std::to_string(b));
        }
        EXPECT_EQ(grown.result.full_text, "the newed cat yorking mat");
        // A result emptied behind the stream's back is built again from the first token, and the hook's
        // report withdrawn.
        grown.clear_result();
        velora::parakeet::keep_result(grown);
        velora::parakeet::rebuild_streaming_result_text(grown, m);
        EXPECT_EQ(grown.stream_kept_text, 0u);
        EXPECT_EQ(grown.stream_kept_tokens, 0u);
        EXPECT_EQ(grown.result.full_text, "the newed cat yorking mat");
    }
}

struct FinalCase {
    const char *mode; // "cache-aware", "buffered" or "multitalker" (diarize on, embedded diarizer)
    int32_t timestamps;
    int32_t kind; // reported
};

void PrintTo(const FinalCase &c, std::ostream *os) { *os << c.mode << " " << c.timestamps; }

class FinalStreamResult : public ::testing::TestWithParam<FinalCase> {};

// 2 s fed in 100 ms packets and finalized: the words and the segment are those the offline builder
// makes of the stream's tokens on the received audio, with the timestamp kind asked for.
TEST_P(FinalStreamResult, HasTheWordsAndSegmentOfTheOfflineBuilder) {
    const FinalCase &c = GetParam();
    const std::string mode = c.mode;
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    Library lib;
    if (mode == "buffered")
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::buffered(), 5)), VELORA_OK);
    else if (mode == "multitalker")
        ASSERT_EQ(
            lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5), parakeet_test::speaker_kernel_options(&diar)),
            VELORA_OK);
    else
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5)), VELORA_OK);
    const auto &m = *static_cast<const ParakeetModel *>(lib.model);
    auto &s = *static_cast<ParakeetSession *>(lib.session);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.timestamps = c.timestamps;
    if (mode == "multitalker") rp.diarize = VELORA_CONTROL_ON;
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    ASSERT_EQ(velora_stream_begin(lib.session, &rp, &sp), VELORA_OK);
    const std::vector<float> pcm = parakeet_test::noise(2.0, 4);
    for (size_t i = 0; i < pcm.size(); i += 1600)
        ASSERT_EQ(velora_stream_feed(lib.session, pcm.data() + i, 1600, nullptr), VELORA_OK);
    ASSERT_EQ(velora_stream_finalize(lib.session, nullptr), VELORA_OK);
    ASSERT_FALSE(s.stream_tokens.empty()) << "the fixture emits no token";

    EXPECT_EQ(velora_returned_timestamp_kind(lib.session), c.kind);
    EXPECT_EQ(velora_n_segments(lib.session), 1);
    EXPECT_EQ(velora_n_words(lib.session) > 0, c.kind >= VELORA_TIMESTAMPS_WORD);
    EXPECT_EQ(velora_n_tokens(lib.session) > 0, c.kind == VELORA_TIMESTAMPS_TOKEN);
    EXPECT_EQ(s.stable_segments, 1);
    EXPECT_EQ(s.stable_words, velora_n_words(lib.session));
    velora_stream_text t;
    velora_stream_text_init(&t);
    ASSERT_EQ(velora_stream_get_text(lib.session, &t), VELORA_OK);
    EXPECT_STREQ(t.committed, velora_full_text(lib.session));

    ParakeetSession offline;
    offline.model = lib.model;
    offline.raw_tokens = s.stream_tokens;
    velora::parakeet::build_result_from_raw_tokens(offline, m, &rp, 2000);
    expect_same_result(s.result, offline.result, mode);
    for (const auto &w : s.result.words)
        EXPECT_LE(w.t1_ms, 2000);
    EXPECT_LE(s.result.segments.at(0).t1_ms, 2000);
}

INSTANTIATE_TEST_SUITE_P(Modes, FinalStreamResult,
                         ::testing::Values(FinalCase{"cache-aware", VELORA_TIMESTAMPS_WORD, VELORA_TIMESTAMPS_WORD},
                                           FinalCase{"cache-aware", VELORA_TIMESTAMPS_AUTO, VELORA_TIMESTAMPS_TOKEN},
                                           FinalCase{"cache-aware", VELORA_TIMESTAMPS_SEGMENT,
                                                     VELORA_TIMESTAMPS_SEGMENT},
                                           FinalCase{"cache-aware", VELORA_TIMESTAMPS_NONE, VELORA_TIMESTAMPS_NONE},
                                           FinalCase{"buffered", VELORA_TIMESTAMPS_WORD, VELORA_TIMESTAMPS_WORD},
                                           FinalCase{"buffered", VELORA_TIMESTAMPS_TOKEN, VELORA_TIMESTAMPS_TOKEN},
                                           FinalCase{"multitalker", VELORA_TIMESTAMPS_WORD, VELORA_TIMESTAMPS_WORD}),
                         [](const ::testing::TestParamInfo<FinalCase> &info) {
                             std::string name = info.param.mode;
                             for (char &ch : name)
                                 if (ch == '-') ch = '_';
                             return name + "_" + std::to_string(info.param.timestamps);
                         });

} // namespace
