// Multitalker streaming passes: the chunk walk and which models stream, the per-chunk gating and
// speaker-kernel masks on crafted probabilities, and whole walks on the cache-aware fixture with
// speaker kernels: a fully active speaker decodes like a live stream, a speaker silent in between
// resumes with its own state at the right frames, the session's own stream survives, and the
// streaming and offline passes of a run with the embedded diarizer agree where both see the same
// frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using parakeet_test::Library;
using parakeet_test::speaker_kernel_options;
using velora::parakeet::MultitalkerPass;
using velora::parakeet::ParakeetHParams;
using velora::parakeet::ParakeetModel;
using velora::parakeet::ParakeetSession;
using velora::parakeet::PassChunk;
using velora::parakeet::SpeakerDecode;
using velora::parakeet::TdtToken;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

TEST(MultitalkerStreaming, ChunkWalkAndTheModelsThatStream) {
    parakeet_test::ModelPtr m;
    ASSERT_EQ(parakeet_test::load_fixture(ParakeetFixture(ParakeetProfile::cache_aware()), {}, m, true), VELORA_OK);
    ParakeetHParams hp = m->hparams; // sub 8, R 1, one sampling frame first, cache 9 and drop 2 by default
    struct Case {
        int frames;
        std::vector<PassChunk> chunks;
    };
    const Case cases[] = {
        {0, {}},
        {5, {{0, 5, 0, 0}}},
        {9, {{0, 9, 0, 0}}},
        {30, {{0, 9, 0, 0}, {9, 16, 9, 2}, {25, 5, 9, 2}}},
        {41, {{0, 9, 0, 0}, {9, 16, 9, 2}, {25, 16, 9, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        const std::vector<PassChunk> got = velora::parakeet::streaming_pass_chunks(hp, c.frames);
        ASSERT_EQ(got.size(), c.chunks.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.chunks[i].start) << i;
            EXPECT_EQ(got[i].n_new, c.chunks[i].n_new) << i;
            EXPECT_EQ(got[i].n_cache, c.chunks[i].n_cache) << i;
            EXPECT_EQ(got[i].drop, c.chunks[i].drop) << i;
        }
    }
    // 2 s: 201 frames in 13 chunks, one of 9 then twelve of 16.
    EXPECT_EQ(velora::parakeet::streaming_pass_chunks(hp, 201).size(), 13u);
    // Streaming keys set: the first chunk sff + sub R, later chunks after e cached frames.
    hp.sampling_frames_first = 3;
    hp.pre_encode_cache_size = 4;
    hp.drop_extra_pre_encoded = 1;
    const std::vector<PassChunk> keyed = velora::parakeet::streaming_pass_chunks(hp, 20);
    ASSERT_EQ(keyed.size(), 2u);
    EXPECT_EQ(keyed[1].start, 11);
    EXPECT_EQ(keyed[1].n_new, 9);
    EXPECT_EQ(keyed[1].n_cache, 4);
    EXPECT_EQ(keyed[1].drop, 1);

    // Only what parakeet's cache-aware stream serves streams; everything else keeps offline passes.
    EXPECT_TRUE(velora::parakeet::streaming_passes_serve(m->hparams));
    struct Serve {
        const char *name;
        int32_t style, right, head;
    };
    using namespace velora::parakeet;
    for (const Serve &s :
         {Serve{"regular", att_regular, 1, head_rnnt}, Serve{"buffered", att_chunked_limited_with_rc, 1, head_rnnt},
          Serve{"no right context", att_chunked_limited, -1, head_rnnt}, Serve{"tdt", att_chunked_limited, 1, head_tdt},
          Serve{"ctc", att_chunked_limited, 1, head_ctc}}) {
        SCOPED_TRACE(s.name);
        ParakeetHParams h = m->hparams;
        h.att_context_style = s.style;
        h.att_context_right = s.right;
        h.head_kind = s.head;
        EXPECT_FALSE(streaming_passes_serve(h));
    }
}

TEST(MultitalkerStreaming, ChunkGatingCountsTheCacheColumnsAsOutside) {
    // One mel bin, 2 cache columns and 6 new ones at sub 2 from diarizer row 3: rows 3, 4, 5.
    MultitalkerPass p;
    p.inject = false;
    p.speaker_probs = {0.9f, 0.9f, 0.9f, 0.9f, 0.2f}; // row 3 active, row 4 not, row 5 past the list
    std::vector<float> chunk = {2.0f, 0.0f, 2.0f, 0.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    velora::parakeet::gate_chunk_mel(chunk, 1, 8, 2, 3, 2, p);
    const float fill = -16.6355f;
    EXPECT_EQ(chunk, (std::vector<float>{0.0f, fill, 2.0f, fill, 0.0f, 0.0f, 0.0f, 0.0f}));
    // The first chunk has no cache: its columns start at row 0.
    std::vector<float> first = {2.0f, 2.0f, 2.0f};
    p.speaker_probs = {0.1f, 0.8f};
    velora::parakeet::gate_chunk_mel(first, 1, 3, 0, 0, 2, p);
    EXPECT_EQ(first, (std::vector<float>{0.0f, 0.0f, 2.0f}));
}

TEST(MultitalkerStreaming, InjectionMasksAndTheCompatBackground) {
    // 4 speakers over 7 rows, chunks of 2 rows; speakers 0 and 3 active, 1 and 2 never above 0.5.
    const int rows = 7, n_spk = 4, S = 2;
    std::vector<float> probs(static_cast<size_t>(rows * n_spk), 0.1f);
    auto at = [&](int r, int s) -> float & { return probs[static_cast<size_t>(r * n_spk + s)]; };
    for (int r = 0; r < rows; ++r)
        at(r, 0) = r < 5 ? 0.9f : 0.2f;
    for (int r : {2, 3, 6})
        at(r, 3) = 0.7f;
    at(2, 1) = 0.5f; // not above
    const std::vector<int> active = {0, 3};
    const std::vector<float> bg0 = velora::parakeet::background_of(probs, rows, n_spk, 0, active);
    const std::vector<float> bg3 = velora::parakeet::background_of(probs, rows, n_spk, 3, active);
    EXPECT_EQ(bg0, (std::vector<float>{0, 0, 1, 1, 0, 0, 1}));
    EXPECT_EQ(bg3, (std::vector<float>{1, 1, 1, 1, 1, 0, 0}));
    struct Case {
        int speaker, u;
        bool compat;
        std::vector<float> spk, bg;
    };
    const Case cases[] = {
        {0, 1, false, {0.9f, 0.9f}, {1, 1}},
        {3, 1, false, {0.7f, 0.7f}, {1, 1}},
        {0, 3, false, {0.2f}, {1}}, // the last chunk holds one row
        {0, 4, false, {}, {}},      // past the rows
        // Rebuilt: both active speakers in rows [0, 4), so k = 2 and the columns 0 and 1 count:
        // speaker 0 sees column 1 (never above 0.5), not its real background speaker 3.
        {0, 1, true, {0.9f, 0.9f}, {0, 0}},
        {3, 1, true, {0.7f, 0.7f}, {1, 1}},
        // Rows [4, 7): speaker 0 above 0.5 on row 4 and speaker 3 on row 6, k = 2; chunk 3 is row 6.
        {3, 3, true, {0.7f}, {0}},
        // Rows [2, 6) of chunk 2: k = 2; for speaker 3 the rows of column 0 above 0.5.
        {3, 2, true, {0.1f, 0.1f}, {1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.speaker) + " u" + std::to_string(c.u) + (c.compat ? " compat" : ""));
        std::vector<float> spk = {9.0f}, bg = {9.0f};
        velora::parakeet::chunk_injection_masks(probs, rows, n_spk, active, c.speaker, c.speaker == 0 ? bg0 : bg3, c.u,
                                                S, c.compat, spk, bg);
        EXPECT_EQ(spk, c.spk);
        EXPECT_EQ(bg, c.bg);
    }
    // Speaker 3 the only active one: no background, but rebuilt with k = 1 column 0 counts (rows 2, 3).
    std::vector<float> spk, bg;
    const std::vector<float> solo(static_cast<size_t>(rows), 0.0f);
    velora::parakeet::chunk_injection_masks(probs, rows, n_spk, {3}, 3, solo, 1, S, false, spk, bg);
    EXPECT_EQ(bg, (std::vector<float>{0, 0}));
    velora::parakeet::chunk_injection_masks(probs, rows, n_spk, {3}, 3, solo, 1, S, true, spk, bg);
    EXPECT_EQ(bg, (std::vector<float>{1, 1}));
}

ParakeetSession &session(Library &lib) { return *static_cast<ParakeetSession *>(lib.session); }
const ParakeetModel &model(Library &lib) { return *static_cast<const ParakeetModel *>(lib.model); }

using Tokens = std::vector<velora_session::TokenEntry>;

// A live stream of the whole clip in one feed, then finalize; its result's tokens.
Tokens live_stream(Library &lib, const std::vector<float> &pcm) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    EXPECT_EQ(velora_stream_begin(lib.session, &rp, &sp), VELORA_OK);
    EXPECT_EQ(velora_stream_feed(lib.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), VELORA_OK);
    EXPECT_EQ(velora_stream_finalize(lib.session, nullptr), VELORA_OK);
    return session(lib).result.tokens;
}

// (id, start) of the tokens that start before encoder frame `end` (80 ms per frame).
std::vector<std::pair<int32_t, int64_t>> before(const Tokens &tokens, int32_t end) {
    std::vector<std::pair<int32_t, int64_t>> v;
    for (const velora_session::TokenEntry &t : tokens)
        if (t.t0_ms < end * 80) v.emplace_back(t.id, t.t0_ms);
    return v;
}

// What a session's own stream holds: its cache tensors' bytes, counters and decoder carry.
struct StreamSnapshot {
    explicit StreamSnapshot(const ParakeetSession &s) : ctx(s.caches.ctx), memo_key(s.caches.memo_key) {
        for (const auto *list : {&s.caches.last_time, &s.caches.last_k, &s.caches.last_v})
            for (const ggml_tensor *t : *list) {
                std::vector<uint8_t> b(ggml_nbytes(t));
                ggml_backend_tensor_get(t, b.data(), 0, b.size());
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
        counters = {
            s.caches.valid_cache_frames, s.caches.consumed_mel, s.caches.chunk_counter, s.caches.right, s.caches.left,
            s.decoder.last_token,        s.decoder.frame_offset};
        lstm = s.decoder.lstm.h;
        lstm.insert(lstm.end(), s.decoder.lstm.c.begin(), s.decoder.lstm.c.end());
        for (const TdtToken &t : s.stream_tokens)
            tokens.emplace_back(t.token, t.frame);
    }
    bool operator==(const StreamSnapshot &o) const {
        return ctx == o.ctx && memo_key == o.memo_key && bytes == o.bytes && counters == o.counters && lstm == o.lstm &&
               tokens == o.tokens;
    }
    const ggml_context *ctx;
    int32_t memo_key;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> counters;
    std::vector<std::vector<float>> lstm;
    std::vector<std::pair<int32_t, int32_t>> tokens;
};

// 2 s of noise: 201 mel frames, 13 chunks, 26 encoder frames; chunk u holds frames 2u and 2u + 1.
// Speaker 0 is fully active; speaker 1 is active on rows [0, 8) and [18, 26), so it sits out
// chunks 5 to 8 (frames 10 to 17), whose windows [2u - 2, 2u + 2) hold none of its rows.
TEST(MultitalkerStreaming, SpeakersStreamLikeALiveStreamWithStatesOfTheirOwn) {
    // A live stream computes each chunk's features from the chunk's own stretch of audio, a pass
    // from the whole clip: the two agree without feature normalisation.
    ParakeetFixture::Options o = speaker_kernel_options();
    o.edit = [edit = o.edit](velora_test::GgufFixture &f) {
        edit(f);
        f.set_str("stt.frontend.normalize", "none");
    };
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5), o), VELORA_OK);
    ParakeetSession &s = session(lib);
    const std::vector<float> pcm = parakeet_test::noise(2.0, 4);
    const Tokens live = live_stream(lib, pcm);
    ASSERT_FALSE(before(live, 24).empty()) << "the fixture emits no token";
    const StreamSnapshot own(s);

    const int rows = 26, n_spk = 2;
    std::vector<float> probs(static_cast<size_t>(rows * n_spk), 0.0f);
    for (int r = 0; r < rows; ++r) {
        probs[static_cast<size_t>(r * n_spk)] = 1.0f;
        probs[static_cast<size_t>(r * n_spk + 1)] = (r < 8 || r >= 18) ? 1.0f : 0.0f;
    }
    velora_run_params rp;
    velora_run_params_init(&rp);
    std::vector<SpeakerDecode> decodes;
    velora::parakeet::PassTimes times;
    ASSERT_EQ(velora::parakeet::run_streaming_passes(s, model(lib), pcm.data(), static_cast<int>(pcm.size()), &rp,
                                                     probs, rows, n_spk, {0, 1}, true, decodes, times),
              VELORA_OK);
    ASSERT_EQ(decodes.size(), 2u);
    EXPECT_EQ(decodes[0].speaker, 0);
    EXPECT_EQ(decodes[1].speaker, 1);
    EXPECT_GT(times.encode, 0);
    // A fully active speaker's kernel input is the whole encoder input, as in a live stream; the
    // frames before the last chunk (which the live stream's finalize cuts differently) agree.
    EXPECT_EQ(before(decodes[0].tokens, 24), before(live, 24));
    // Speaker 1 saw the same input as speaker 0 up to chunk 3 (its mask drops to 0 from row 8).
    EXPECT_EQ(before(decodes[1].tokens, 8), before(decodes[0].tokens, 8));
    // Its decode holds no token of the chunks it sat out: the frame map puts what it decoded after
    // the pause at frames 18 and later.
    bool after_pause = false;
    for (const velora_session::TokenEntry &t : decodes[1].tokens) {
        EXPECT_TRUE(t.t0_ms < 800 || t.t0_ms >= 1440) << t.t0_ms;
        after_pause = after_pause || t.t0_ms >= 1440;
    }
    EXPECT_TRUE(after_pause);
    EXPECT_EQ(decodes[0].segments.size(), 1u);

    // The session's own stream is as it was, and a second stream decodes as the first.
    EXPECT_TRUE(StreamSnapshot(s) == own);
    velora_stream_reset(lib.session);
    EXPECT_EQ(before(live_stream(lib, pcm), 26), before(live, 26));
}

// Masked passes on the same clip: speaker 1, active on rows [0, 8) only, gets the same gated chunks
// as the fully active speaker 0 up to chunk 3, takes part in chunk 4 (whose window still holds rows
// 6 and 7) with its mel gated out, and then waits to the end.
TEST(MultitalkerStreaming, MaskedPassesGateEveryChunk) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5)), VELORA_OK);
    const std::vector<float> pcm = parakeet_test::noise(2.0, 4);
    const int rows = 26, n_spk = 2;
    std::vector<float> probs(static_cast<size_t>(rows * n_spk), 0.0f);
    for (int r = 0; r < rows; ++r) {
        probs[static_cast<size_t>(r * n_spk)] = 1.0f;
        probs[static_cast<size_t>(r * n_spk + 1)] = r < 8 ? 1.0f : 0.0f;
    }
    velora_run_params rp;
    velora_run_params_init(&rp);
    std::vector<SpeakerDecode> decodes;
    velora::parakeet::PassTimes times;
    ASSERT_EQ(velora::parakeet::run_streaming_passes(session(lib), model(lib), pcm.data(), static_cast<int>(pcm.size()),
                                                     &rp, probs, rows, n_spk, {0, 1}, false, decodes, times),
              VELORA_OK);
    ASSERT_EQ(decodes.size(), 2u);
    ASSERT_FALSE(before(decodes[0].tokens, 8).empty());
    EXPECT_EQ(before(decodes[1].tokens, 8), before(decodes[0].tokens, 8));
    EXPECT_FALSE(before(decodes[0].tokens, 26) == before(decodes[0].tokens, 10)); // speaker 0 decodes on
    for (const velora_session::TokenEntry &t : decodes[1].tokens)
        EXPECT_LT(t.t0_ms, 800);
    EXPECT_GT(times.frontend, 0);
}

TEST(MultitalkerStreaming, AFailingPassEndsTheWalkWithItsStatus) {
    const std::vector<float> pcm = parakeet_test::noise(1.0, 4);
    const std::vector<float> probs(13 * 2, 0.9f);
    velora_run_params rp;
    velora_run_params_init(&rp);
    // A chunked_limited model with a TDT head: the streaming decoder refuses the first chunk.
    ParakeetProfile tdt = ParakeetProfile::cache_aware();
    tdt.head = "tdt";
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(tdt, 5)), VELORA_OK);
    std::vector<SpeakerDecode> decodes;
    velora::parakeet::PassTimes times;
    EXPECT_EQ(velora::parakeet::run_streaming_passes(session(lib), model(lib), pcm.data(), static_cast<int>(pcm.size()),
                                                     &rp, probs, 13, 2, {0, 1}, false, decodes, times),
              VELORA_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(decodes.empty());
    EXPECT_FALSE(session(lib).caches.allocated); // the speakers' caches went back and were freed
    // Injection on a model without speaker kernels is refused before any chunk.
    velora_test::LogCapture log;
    EXPECT_EQ(velora::parakeet::run_streaming_passes(session(lib), model(lib), pcm.data(), static_cast<int>(pcm.size()),
                                                     &rp, probs, 13, 2, {0, 1}, true, decodes, times),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel"));
}

// A whole run with the embedded diarizer (slots 0 and 2 active throughout) decodes the same tokens
// by streaming and by offline passes on the frames before the last chunk: the streaming encoder
// equals the offline one there, and both inject the same probabilities. VELORA_MULTITALKER_OFFLINE
// picks the route: an offline pass leaves the whole clip's encoder frames in the session, a
// streaming pass one chunk's.
TEST(MultitalkerStreaming, StreamingAndOfflinePassesAgreeBeforeTheLastChunk) {
    velora_test::ScopedEnv no_flash("VELORA_NO_FLASH", "1");
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    diar.head_bias = {3.0f, -3.0f, 3.0f, -3.0f};
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5), speaker_kernel_options(&diar)), VELORA_OK);
    const std::vector<float> pcm = parakeet_test::noise(2.0, 4);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.diarize = VELORA_CONTROL_ON;
    rp.timestamps = VELORA_TIMESTAMPS_TOKEN;
    struct Run {
        velora_session::ResultSet result;
        size_t encoder_values = 0;
    };
    auto run = [&](bool offline) {
        std::unique_ptr<velora_test::ScopedEnv> env;
        if (offline) env = std::make_unique<velora_test::ScopedEnv>("VELORA_MULTITALKER_OFFLINE", "");
        Run r;
        EXPECT_EQ(lib.run(pcm, &rp), VELORA_OK);
        r.result = session(lib).result;
        r.encoder_values = session(lib).enc_host.size();
        return r;
    };
    const Run streamed = run(false), offline = run(true);
    EXPECT_EQ(streamed.encoder_values, 2u * 32u);
    EXPECT_EQ(offline.encoder_values, 26u * 32u);
    ASSERT_EQ(streamed.result.speaker_segments.size(), 2u);
    ASSERT_EQ(offline.result.speaker_segments.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(streamed.result.speaker_segments[i].speaker, offline.result.speaker_segments[i].speaker);
        EXPECT_EQ(streamed.result.speaker_segments[i].end_ms, offline.result.speaker_segments[i].end_ms);
    }
    // Per speaker label, (id, start) of the tokens before frame 24 (1920 ms).
    auto tokens_of = [](const velora_session::ResultSet &r, int32_t speaker) {
        std::vector<std::pair<int32_t, int64_t>> v;
        for (const velora_session::SegmentEntry &seg : r.segments) {
            if (seg.speaker != speaker) continue;
            for (int32_t k = seg.first_token; k < seg.first_token + seg.n_tokens; ++k) {
                const velora_session::TokenEntry &t = r.tokens[static_cast<size_t>(k)];
                if (t.t0_ms < 1920) v.emplace_back(t.id, t.t0_ms);
            }
        }
        return v;
    };
    for (int32_t speaker : {1, 3}) {
        SCOPED_TRACE(speaker);
        EXPECT_EQ(tokens_of(streamed.result, speaker), tokens_of(offline.result, speaker));
    }
    EXPECT_FALSE(tokens_of(streamed.result, 1).empty() && tokens_of(streamed.result, 3).empty());
    EXPECT_EQ(streamed.result.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(streamed.result.result_valid);
}

// A chunked_limited model with a TDT head cannot stream: its run keeps the offline passes.
TEST(MultitalkerStreaming, ModelsThatCannotStreamKeepOfflinePasses) {
    velora_test::ScopedEnv mode("VELORA_MULTITALKER_MODE", "masked");
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    ParakeetProfile tdt = ParakeetProfile::cache_aware();
    tdt.head = "tdt";
    ParakeetFixture::Options o;
    o.edit = [&](velora_test::GgufFixture &f) {
        f.set_bool("stt.parakeet.diarizer.embedded", true);
        velora_test::SortformerFixture(diar).add_to(f, "sortformer.", false, {});
    };
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(tdt, 5), o), VELORA_OK);
    const std::vector<float> pcm = parakeet_test::noise(1.0, 4);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.diarize = VELORA_CONTROL_ON;
    ASSERT_EQ(lib.run(pcm, &rp), VELORA_OK);
    EXPECT_TRUE(session(lib).result.result_valid);
    EXPECT_EQ(session(lib).result.speaker_segments.size(), 1u);
}

// A live stream on a model with speaker kernels and the embedded diarizer, diarization on: the same
// 3 s finalized from one feed and from feeds of 1, 7, 160, 512, 1601 and 16001 samples give the same
// tokens and text. Every chunk's features come from its own stretch of audio, not from whatever was
// buffered when the chunk became ready (a feature normalisation over the buffer made the text
// depend on the packets).
TEST(MultitalkerStreaming, LiveTextDoesNotDependOnPacketSizes) {
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    diar.head_bias = {3.0f, -3.0f, 3.0f, -3.0f};
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::cache_aware(), 5), speaker_kernel_options(&diar)), VELORA_OK);
    const std::vector<float> pcm = parakeet_test::noise(3.0, 4);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.diarize = VELORA_CONTROL_ON;
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    auto stream = [&](size_t packet, std::vector<std::pair<int32_t, int32_t>> &tokens) {
        EXPECT_EQ(velora_stream_begin(lib.session, &rp, &sp), VELORA_OK);
        for (size_t i = 0; i < pcm.size(); i += packet)
            EXPECT_EQ(velora_stream_feed(lib.session, pcm.data() + i,
                                         static_cast<int32_t>(std::min(packet, pcm.size() - i)), nullptr),
                      VELORA_OK);
        EXPECT_EQ(velora_stream_finalize(lib.session, nullptr), VELORA_OK);
        tokens.clear();
        for (const TdtToken &t : session(lib).stream_tokens)
            tokens.emplace_back(t.token, t.frame);
        const std::string text = velora_full_text(lib.session);
        velora_stream_reset(lib.session);
        return text;
    };
    std::vector<std::pair<int32_t, int32_t>> whole, fed;
    const std::string text = stream(pcm.size(), whole);
    ASSERT_FALSE(whole.empty()) << "the fixture emits no token";
    for (size_t packet : {1, 7, 160, 512, 1601, 16001}) {
        SCOPED_TRACE(packet);
        EXPECT_EQ(stream(packet, fed), text);
        EXPECT_EQ(fed, whole);
    }
}

} // namespace
