// Parakeet cache-aware streaming: the "PKST" record and the stream geometry, the chunk geometry of the
// first and later chunks, feeding and finalizing through the library interface, cache reuse across
// streams, and the chunked encoder and decoder against the offline pass on the same features.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_chunk.h"
#include "arch/parakeet/stream_encoder_graph.h"
#include "arch/parakeet/stream_geometry.h"
#include "harness.h"
#include "records.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using parakeet_test::Library;
using parakeet_test::noise;
using velora::parakeet::ParakeetModel;
using velora::parakeet::ParakeetSession;
using velora::parakeet::TdtToken;
using velora_test::LogCapture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

// Encoder agreement of chunked streaming with the offline pass, both without flash attention.
// Observed: 6.6e-7.
constexpr float k_stream_vs_offline_tol = 1e-4f;

velora_stream_params stream_params(const void *ext = nullptr) {
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    sp.ext = ext;
    return sp;
}

velora_status begin(Library &lib, const void *ext = nullptr) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    const velora_stream_params sp = stream_params(ext);
    return velora_stream_begin(lib.session, &rp, &sp);
}

velora_stream_update feed(Library &lib, const std::vector<float> &pcm, size_t from, size_t n,
                          velora_status *status = nullptr) {
    velora_stream_update u;
    velora_stream_update_init(&u);
    const velora_status st = velora_stream_feed(lib.session, pcm.data() + from, static_cast<int32_t>(n), &u);
    if (status != nullptr) *status = st;
    EXPECT_EQ(st, VELORA_OK);
    return u;
}

ParakeetSession &session(Library &lib) { return *static_cast<ParakeetSession *>(lib.session); }

TEST(ParakeetStream, ExtensionRecordAndTheTrainingMenu) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware())), VELORA_OK);
    const auto &m = *static_cast<const ParakeetModel *>(lib.model);
    struct Case {
        int32_t right;
        velora_status status;
        int32_t left_out, right_out;
        const char *line;
    };
    const Case cases[] = {
        {-1, VELORA_OK, 4, 1, nullptr},
        {1, VELORA_OK, 4, 1, nullptr},
        {0, VELORA_OK, 4, 0, nullptr},
        {-2, VELORA_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {7, VELORA_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=7 not in model's training menu; available: 1 0 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.right);
        velora_parakeet_stream_ext e;
        ASSERT_EQ(velora_parakeet_stream_ext_init(&e), &e);
        EXPECT_EQ(e.struct_size, 24u);
        EXPECT_EQ(e.kind, velora::ext_kind("PKST"));
        EXPECT_EQ(e.att_context_right, -1);
        e.att_context_right = c.right;
        const velora_stream_params sp = stream_params(&e);
        int32_t left = 0, right = 0;
        LogCapture log;
        EXPECT_EQ(velora::parakeet::resolve_cache_aware_stream_geom(m, &sp, left, right), c.status);
        if (c.status == VELORA_OK) {
            EXPECT_EQ(left, c.left_out);
            EXPECT_EQ(right, c.right_out);
        } else {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line));
            EXPECT_EQ(begin(lib, &e), c.status);
        }
    }
    EXPECT_EQ(velora_parakeet_stream_ext_init(nullptr), nullptr);
    // A buffered record is refused on a cache-aware model, by the core's kind check and by the resolver.
    velora_parakeet_buffered_stream_ext pkbs;
    velora_parakeet_buffered_stream_ext_init(&pkbs);
    EXPECT_EQ(begin(lib, &pkbs), VELORA_ERR_INVALID_ARGUMENT);
    const velora_stream_params sp = stream_params(&pkbs);
    int32_t l = 0, r = 0;
    EXPECT_EQ(velora::parakeet::resolve_cache_aware_stream_geom(m, &sp, l, r), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(velora_model_accepts_ext_kind(lib.model, VELORA_EXT_SLOT_STREAM, velora::ext_kind("PKST")));
    EXPECT_FALSE(velora_model_accepts_ext_kind(lib.model, VELORA_EXT_SLOT_STREAM, velora::ext_kind("PKBS")));
    EXPECT_FALSE(velora_model_accepts_ext_kind(lib.model, VELORA_EXT_SLOT_RUN, velora::ext_kind("PKST")));
    EXPECT_FALSE(
        velora::parakeet::parakeet_accepts_ext_kind(nullptr, VELORA_EXT_SLOT_STREAM, velora::ext_kind("PKST")));
}

TEST(ParakeetStream, ChunkGeometryOfTheFirstAndLaterChunks) {
    struct Case {
        const char *name;
        ParakeetProfile profile;
        int first_new, later_new, later_input, later_drop;
    };
    ParakeetProfile r13 = ParakeetProfile::cache_aware();
    r13.att_left = 70;
    r13.att_right = 13;
    r13.att_context_choices = {70, 13};
    r13.sampling_frames_first = 0;
    ParakeetProfile keys = ParakeetProfile::cache_aware();
    keys.pre_encode_cache_size = 3;
    keys.drop_extra_pre_encoded = 5;
    keys.sampling_frames_first = 2;
    const Case cases[] = {
        // sub 8, R 13, no streaming keys: e 9, drop 2, 112 new frames first, later 112 plus 9.
        {"r13", r13, 112, 112, 121, 2},
        {"fixture", ParakeetProfile::cache_aware(), 9, 16, 25, 2},
        {"keys", keys, 10, 16, 19, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parakeet_test::ModelPtr m;
        ASSERT_EQ(parakeet_test::load_fixture(ParakeetFixture(c.profile), {}, m, true), VELORA_OK);
        ParakeetSession s;
        s.caches.right = m->hparams.att_context_right;
        velora::parakeet::set_chunk_geometry(s, *m);
        EXPECT_EQ(s.caches.first_new, c.first_new);
        EXPECT_EQ(s.caches.first_input, c.first_new);
        EXPECT_EQ(s.caches.first_drop, 0);
        EXPECT_EQ(s.caches.later_new, c.later_new);
        EXPECT_EQ(s.caches.later_input, c.later_input);
        EXPECT_EQ(s.caches.later_drop, c.later_drop);
        EXPECT_TRUE(s.caches.first_chunk);
    }
}

// A chunk is emitted only once its newest frame has the right half of its analysis window: with
// n_fft 512 and hop 160 a margin of 2 mel frames, and n samples give n / 160 + 1 frames.
TEST(ParakeetStream, FeedingEmitsChunksOnlyWithTheirMargin) {
    ParakeetProfile r13 = ParakeetProfile::cache_aware();
    r13.att_left = 70;
    r13.att_right = 13;
    r13.att_context_choices = {70, 13};
    r13.sampling_frames_first = 0;
    struct Case {
        const char *name;
        ParakeetProfile profile;
        size_t samples;
        int64_t consumed; // D after the feed
    };
    const Case cases[] = {
        {"fixture below", ParakeetProfile::cache_aware(), 1599, 0},
        {"fixture first", ParakeetProfile::cache_aware(), 1600, 9},
        {"fixture second below", ParakeetProfile::cache_aware(), 4159, 9},
        {"fixture second", ParakeetProfile::cache_aware(), 4160, 25},
        {"r13 below", r13, 18079, 0},
        {"r13 first", r13, 18080, 112},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        ASSERT_EQ(lib.open(ParakeetFixture(c.profile)), VELORA_OK);
        ASSERT_EQ(begin(lib), VELORA_OK);
        const std::vector<float> pcm = noise(2.0);
        const velora_stream_update u = feed(lib, pcm, 0, c.samples);
        EXPECT_EQ(session(lib).caches.consumed_mel, c.consumed);
        EXPECT_EQ(u.audio_ms, static_cast<int64_t>(c.samples) * 1000 / 16000);
        EXPECT_EQ(u.committed_ms, c.consumed * 10);
        EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        if (c.consumed == 0) {
            EXPECT_FALSE(u.changed);
        }
    }
}

TEST(ParakeetStream, FinalizeRightAfterBeginReportsNoChange) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware())), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_TRUE(u.final);
    EXPECT_EQ(u.audio_ms, 0);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_FALSE(session(lib).result.result_valid);
    EXPECT_EQ(session(lib).result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(session(lib).caches.chunk_counter, 0);
}

// Finalize emits one last chunk with every frame not yet consumed; the buffer keeps only what the
// next chunk needs; a second stream reuses the zeroed caches and restarts its times at 0.
TEST(ParakeetStream, FinalizeAndASecondStreamOnTheSameSession) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5)), VELORA_OK);
    const std::vector<float> pcm = noise(3.0, 4);
    auto run_stream = [&](std::vector<TdtToken> &tokens, std::string &text) {
        ASSERT_EQ(begin(lib), VELORA_OK);
        for (size_t i = 0; i < pcm.size(); i += 1000)
            feed(lib, pcm, i, std::min<size_t>(1000, pcm.size() - i));
        ParakeetSession &s = session(lib);
        // The buffer holds the pre-encode cache frames, half a window and the unconsumed frames.
        EXPECT_LE(s.pcm.size(), static_cast<size_t>((9 + 16 + 2 + 8) * 160 + 1000));
        const int64_t consumed = s.caches.consumed_mel;
        const int chunks = s.caches.chunk_counter;
        velora_stream_update u;
        velora_stream_update_init(&u);
        ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
        EXPECT_EQ(s.caches.chunk_counter, chunks + 1);
        // 48000 samples give 301 mel frames: everything left goes into the last chunk.
        EXPECT_EQ(s.caches.consumed_mel, 301);
        EXPECT_GT(301, consumed);
        EXPECT_EQ(u.audio_ms, 3000);
        EXPECT_EQ(u.committed_ms, 3000);
        EXPECT_EQ(u.pending_ms, 0);
        tokens = s.stream_tokens;
        text = velora_full_text(lib.session);
    };
    std::vector<TdtToken> first, second;
    std::string first_text, second_text;
    run_stream(first, first_text);
    ggml_context *caches = session(lib).caches.ctx;
    const int32_t memo_key = session(lib).caches.memo_key;
    ASSERT_FALSE(first.empty()) << "the fixture emits no token";
    EXPECT_GE(memo_key, 0);
    velora_stream_reset(lib.session);
    run_stream(second, second_text);
    EXPECT_EQ(session(lib).caches.ctx, caches);
    EXPECT_EQ(session(lib).caches.memo_key, memo_key);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].token, second[i].token);
        EXPECT_EQ(first[i].frame, second[i].frame);
    }
    EXPECT_EQ(first_text, second_text);
    // Cache-aware token times are not clamped while the stream runs; the final result's end at the
    // received audio (the last chunk's padded frames run past it).
    for (const auto &t : session(lib).result.tokens) {
        EXPECT_LE(t.t1_ms, 3000);
        if (t.t1_ms < 3000) {
            EXPECT_EQ(t.t1_ms - t.t0_ms, 80);
        }
    }
}

// The same features through the chunked encoder (first chunk of 9 frames, then 16 new after 9 cached)
// and through the offline encoder give the same encoder frames and the same tokens.
TEST(ParakeetStream, ChunkedEncoderAndDecoderAgreeWithTheOfflinePass) {
    velora_test::ScopedEnv no_flash("VELORA_NO_FLASH", "1");
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5)), VELORA_OK);
    const auto &m = *static_cast<const ParakeetModel *>(lib.model);
    const int n_mels = m.hparams.frontend.num_mels, d = m.hparams.d_model;
    const int n_chunks = 6, M = 9 + 16 * (n_chunks - 1);
    const std::vector<float> mel = velora_test::random_values(static_cast<size_t>(n_mels) * M, 11, 1.0f);

    // Offline.
    const std::vector<float> offline = parakeet_test::offline_encoder(m, mel, M);
    ASSERT_FALSE(offline.empty());
    const int T = static_cast<int>(offline.size()) / d;
    ASSERT_EQ(T, 2 * n_chunks);
    std::vector<TdtToken> offline_tokens;
    ASSERT_EQ(velora::parakeet::decode_rnnt_greedy(m.host, offline.data(), T, d, 1, offline_tokens, nullptr),
              VELORA_OK);

    // Streaming, chunk by chunk, through the emitter.
    ParakeetSession &s = session(lib);
    ASSERT_EQ(begin(lib), VELORA_OK);
    float worst = 0.0f;
    int frame = 0;
    for (int k = 0; k < n_chunks; ++k) {
        const bool first = k == 0;
        const int n = first ? 9 : 16, c = first ? 0 : 9;
        const int64_t D = s.caches.consumed_mel;
        std::vector<float> chunk(static_cast<size_t>(n_mels) * (c + n));
        for (int r = 0; r < n_mels; ++r)
            for (int j = 0; j < c + n; ++j)
                chunk[static_cast<size_t>(r) * (c + n) + j] = mel[static_cast<size_t>(r) * M + (D - c + j)];
        s.caches.first_chunk = false;
        ASSERT_EQ(velora::parakeet::emit_streaming_chunk(s, m, chunk, c + n, first ? 0 : 2, n, nullptr, nullptr, 0),
                  VELORA_OK);
        ASSERT_EQ(s.enc_host.size(), static_cast<size_t>(2 * d));
        for (int t = 0; t < 2; ++t, ++frame)
            for (int i = 0; i < d; ++i)
                worst = std::max(worst, std::fabs(s.enc_host[static_cast<size_t>(t * d + i)] -
                                                  offline[static_cast<size_t>(frame * d + i)]));
    }
    EXPECT_LT(worst, k_stream_vs_offline_tol);
    EXPECT_EQ(s.caches.consumed_mel, M);
    EXPECT_EQ(s.caches.valid_cache_frames, 4);
    ASSERT_EQ(s.stream_tokens.size(), offline_tokens.size());
    for (size_t i = 0; i < offline_tokens.size(); ++i) {
        EXPECT_EQ(s.stream_tokens[i].token, offline_tokens[i].token);
        EXPECT_EQ(s.stream_tokens[i].frame, offline_tokens[i].frame);
    }
}

TEST(ParakeetStream, AttentionMaskOfAChunk) {
    // T 2, cache 4 of which 2 valid, L 4, R 1: queries at keys 4 and 5 in chunk 2 see chunks 0 to 2,
    // but only the valid cache frames 2 and 3 and the new frames 4 and 5.
    const std::vector<float> m = velora::parakeet::streaming_attention_mask(2, 4, 2, 4, 1);
    ASSERT_EQ(m.size(), 12u);
    for (int r = 0; r < 2; ++r)
        for (int h = 0; h < 6; ++h)
            EXPECT_EQ(m[static_cast<size_t>(r * 6 + h)] == 0.0f, h >= 2) << r << " " << h;
    // R 1 with a cache of 3: row 1 sits at key 4, the start of the next chunk.
    const std::vector<float> n = velora::parakeet::streaming_attention_mask(2, 3, 3, 2, 1);
    for (int h = 0; h < 5; ++h) {
        EXPECT_EQ(n[static_cast<size_t>(h)] == 0.0f, h >= 0 && h < 4) << h;
        EXPECT_EQ(n[static_cast<size_t>(5 + h)] == 0.0f, h >= 2) << h;
    }
}

TEST(ParakeetStream, HeadsAndStylesThatDoNotStream) {
    // A chunked_limited model with a negative right context cannot stream.
    ParakeetProfile p = ParakeetProfile::cache_aware();
    p.att_right = -1;
    p.att_context_choices = {4, -1};
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(p)), VELORA_OK);
    EXPECT_EQ(begin(lib), VELORA_ERR_NOT_IMPLEMENTED);
    // A regular model has no streaming.
    Library regular;
    ASSERT_EQ(regular.open(ParakeetFixture(ParakeetProfile::compact("rnnt"))), VELORA_OK);
    EXPECT_EQ(begin(regular), VELORA_ERR_NOT_IMPLEMENTED);
}

} // namespace
