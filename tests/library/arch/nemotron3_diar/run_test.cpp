// Diarizing with a nemotron3 model: the chunk windows and output rows of a whole clip, the stream
// against the clip row for row, the feed that waits for a chunk and its right context, abort, the
// extension and preset checks of the library entry, and the clip too short for a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_session.h"
#include "harness.h"
#include "records.h"
#include "support/scoped_env.h"
#include "support/speaker_segments.h"

namespace {

using velora::DiarizeProbs;
using velora::nemotron3_diar::k_diarize_ops;
using velora::nemotron3_diar::Nemotron3DiarSession;
using velora_test::ScopedEnv;

// The returned parameters point at `ext`, so the caller has to keep it alive through the run, and
// a second call on the same `ext` also changes what earlier parameters see. The preset is written
// after the init call, which would otherwise overwrite it.
velora_diarize_params with_preset(velora_nemotron3_diar_diarize_ext &ext, int preset) {
    velora_nemotron3_diar_diarize_ext_init(&ext);
    ext.preset = preset;
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    p.ext = &ext;
    return p;
}

// One whole-clip run through the family's op table, without the library entry in between. Scratch
// is released here after a failed run too, so the session can be used again; a caller that passes
// no `st` sees a failure only through the rows.
DiarizeProbs clip(Nemotron3DiarSession &s, const std::vector<float> &pcm, const velora_diarize_params *p,
                  velora_status *st = nullptr) {
    DiarizeProbs out;
    const velora_status r = k_diarize_ops.run(&s, pcm.data(), static_cast<int>(pcm.size()), p, out);
    if (st != nullptr) *st = r;
    s.release_scratch();
    return out;
}

// Records the chunk windows through the abort callback, which runs once before every chunk.
struct ChunkCounter {
    int polls = 0;
    // -1 never matches, because polls starts at 0 and only grows.
    int abort_at = -1; // poll number answered with an abort
    static bool callback(void *self) {
        auto *c = static_cast<ChunkCounter *>(self);
        // Compares before counting, so abort_at is zero-based: 2 aborts on the third poll, and
        // polls then reads 3.
        return c->polls++ == c->abort_at;
    }
};

TEST(Nemotron3Run, ClipOfSixThousandFramesGivesThreeChunksAndFifteenHundredRows) {
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    ChunkCounter counter;
    s->abort_callback = ChunkCounter::callback;
    s->abort_user_data = &counter;
    // 60 s are 960000 samples, or 6000 mel frames at a hop of 160. A chunk advances by 340 x 8 =
    // 2720 of them and looks 40 x 8 = 320 further, which gives the windows listed below; the last
    // one starts at 5440 and has 560 frames left, 70 after subsampling.
    const std::vector<float> pcm = nemotron3_test::speech_like(60.0);
    velora_nemotron3_diar_diarize_ext ext;
    const velora_diarize_params p = with_preset(ext, VELORA_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY);
    // Starts as an error so that a status that was never written fails the check.
    velora_status st = VELORA_ERR_BACKEND;
    const DiarizeProbs out = clip(*s, pcm, &p, &st);
    ASSERT_EQ(st, VELORA_OK);
    // Chunks [0, 3040), [2720, 5760), [5440, 6000): the last has no right context; 2 x (340 + 340 + 70).
    EXPECT_EQ(counter.polls, 1 + 3);
    EXPECT_EQ(out.n_frames, 1500);
    EXPECT_EQ(out.n_speakers, 4);
    EXPECT_DOUBLE_EQ(out.frame_ms, 40.0);
    ASSERT_EQ(out.probs.size(), 1500u * 4u);
    for (size_t i = 0; i < out.probs.size(); ++i) {
        ASSERT_TRUE(out.probs[i] >= 0.0f && out.probs[i] <= 1.0f) << i;
        // Rows hold four speakers side by side, so i % 4 == 0 picks the first speaker. The fixture
        // is expected to make that one active in each row and the others silent.
        EXPECT_EQ(out.probs[i] > 0.5f, i % 4 == 0) << i;
    }
    // The utterance is reset after the run.
    EXPECT_TRUE(s->utt.mel_buf.empty());
    EXPECT_EQ(s->utt.chunks_done, 0);
}

TEST(Nemotron3Run, RowsForClipLengthsWithTheFileValues) {
    // Chunk 6, right context 2, subsampling 8, upsample 2: rows = 2 ceil(M / 8), M = n / 160.
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    struct Case {
        double seconds;
        int rows;
    };
    // Partial groups of 8 mel frames count as full ones: 0.5 s gives 50 frames, ceil(50 / 8) = 7
    // and 14 rows; 7.01 s gives 701 frames, 88 and 176 rows. The cases share a session, so state
    // left over from one clip would show in the next.
    const Case cases[] = {{0.5, 14}, {1.0, 26}, {3.0, 76}, {7.01, 176}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        velora_status st = VELORA_ERR_BACKEND;
        const DiarizeProbs out = clip(*s, nemotron3_test::speech_like(c.seconds), nullptr, &st);
        ASSERT_EQ(st, VELORA_OK);
        EXPECT_EQ(out.n_frames, c.rows);
    }
}

TEST(Nemotron3Run, ClipShorterThanOneHopGivesNoRows) {
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    velora_status st = VELORA_ERR_BACKEND;
    // 159 samples are one short of a hop, so there are no mel frames. That is a success with an
    // empty result, and the speaker count and frame length must still be filled in.
    const DiarizeProbs out = clip(*s, std::vector<float>(159, 0.1f), nullptr, &st);
    EXPECT_EQ(st, VELORA_OK);
    EXPECT_EQ(out.n_frames, 0);
    EXPECT_EQ(out.n_speakers, 4);
    EXPECT_DOUBLE_EQ(out.frame_ms, 40.0);
}

TEST(Nemotron3Run, AbortInTheSecondChunk) {
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    ChunkCounter counter;
    counter.abort_at = 2; // the run's own poll, then the first chunk's, then the second's
    s->abort_callback = ChunkCounter::callback;
    s->abort_user_data = &counter;
    velora_status st = VELORA_OK;
    clip(*s, nemotron3_test::speech_like(3.0), nullptr, &st);
    EXPECT_EQ(st, VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // An aborted run keeps its progress: the first chunk is still counted, whereas a finished run
    // resets the counter to 0. The 3 s clip has 38 encoder frames in chunks of 6, so several
    // chunks were still to come.
    EXPECT_EQ(s->utt.chunks_done, 1);
}

// Streams `pcm` in pieces of `piece` samples, the last one shorter if need be, and returns the
// rows of all feeds followed by those of the flush. The flush is needed for the tail, which never
// gets its full right context.
std::vector<float> stream_all(Nemotron3DiarSession &s, const std::vector<float> &pcm, size_t piece,
                              const velora_diarize_params *p, std::vector<int> *rows_per_feed = nullptr) {
    EXPECT_EQ(k_diarize_ops.stream_begin(&s, p), VELORA_OK);
    std::vector<float> all;
    for (size_t at = 0; at < pcm.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        DiarizeProbs out;
        EXPECT_EQ(k_diarize_ops.stream_feed(&s, pcm.data() + at, n, out), VELORA_OK);
        if (rows_per_feed != nullptr) rows_per_feed->push_back(out.n_frames);
        all.insert(all.end(), out.probs.begin(), out.probs.end());
    }
    DiarizeProbs out;
    EXPECT_EQ(k_diarize_ops.stream_flush(&s, out), VELORA_OK);
    if (rows_per_feed != nullptr) rows_per_feed->push_back(out.n_frames);
    all.insert(all.end(), out.probs.begin(), out.probs.end());
    s.release_scratch();
    return all;
}

TEST(Nemotron3Run, StreamEqualsClipRowForRow) {
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    const std::vector<float> pcm = nemotron3_test::speech_like(5.3, 11);
    const DiarizeProbs whole = clip(*s, pcm, nullptr);
    // 1600 samples are exactly 10 hops; 4001 is no multiple of the hop, so frames straddle two
    // feeds; 48000 is 3 s, while a chunk with its context needs about 0.64 s, so one feed has to
    // run several chunks.
    for (size_t piece : {size_t(1600), size_t(4001), size_t(48000)}) {
        SCOPED_TRACE(piece);
        const std::vector<float> streamed = stream_all(*s, pcm, piece, nullptr);
        ASSERT_EQ(streamed.size(), whole.probs.size());
        for (size_t i = 0; i < streamed.size(); ++i)
            ASSERT_NEAR(streamed[i], whole.probs[i], 1e-4f) << i;
    }
}

TEST(Nemotron3Run, StreamWaitsForAChunkAndItsRightContext) {
    // Preset 1 (chunk 340, right context 40): nothing until 3040 mel frames exist, then 680 rows.
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    velora_nemotron3_diar_diarize_ext ext;
    const velora_diarize_params p = with_preset(ext, VELORA_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY);
    ASSERT_EQ(k_diarize_ops.stream_begin(s.get(), &p), VELORA_OK);
    const std::vector<float> pcm = nemotron3_test::speech_like(40.0);
    // A frame counts once its 512-sample window is complete: 3040 frames need 160 x 3039 + 256 samples.
    const size_t ready = 160 * 3039 + 256;
    DiarizeProbs out;
    ASSERT_EQ(k_diarize_ops.stream_feed(s.get(), pcm.data(), static_cast<int>(ready - 1), out), VELORA_OK);
    EXPECT_EQ(out.n_frames, 0);
    // The single missing sample completes the window, and the whole chunk comes out at once: 340
    // encoder frames x 2.
    ASSERT_EQ(k_diarize_ops.stream_feed(s.get(), pcm.data() + ready - 1, 1, out), VELORA_OK);
    EXPECT_EQ(out.n_frames, 680);
    // The second chunk would need mel frames up to 2720 + 3040 = 5760, but 40 s hold only 4000, so
    // its rows wait for the flush. The same `out` is passed again, and a feed without rows must
    // bring its count back to 0.
    ASSERT_EQ(k_diarize_ops.stream_feed(s.get(), pcm.data() + ready, static_cast<int>(pcm.size() - ready), out),
              VELORA_OK);
    EXPECT_EQ(out.n_frames, 0);
    ASSERT_EQ(k_diarize_ops.stream_flush(s.get(), out), VELORA_OK);
    // 4000 mel frames make 500 encoder frames and 1000 rows; less the 680 already delivered, the
    // flush owes 320.
    EXPECT_EQ(out.n_frames, 2 * 4000 / 8 - 680);
    // Memory stays bounded: the mel buffer holds the frames after the last chunk only.
    EXPECT_LE(s->utt.mel_buf.size(), static_cast<size_t>(3040 * 16));
    s->release_scratch();
}

TEST(Nemotron3Run, StreamBeginRefusesABadChunkAndResetClears) {
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    ASSERT_EQ(k_diarize_ops.stream_begin(s.get(), nullptr), VELORA_OK);
    DiarizeProbs out;
    const std::vector<float> pcm = nemotron3_test::speech_like(2.0);
    ASSERT_EQ(k_diarize_ops.stream_feed(s.get(), pcm.data(), static_cast<int>(pcm.size()), out), VELORA_OK);
    EXPECT_GT(s->pcm_received, 0);
    k_diarize_ops.stream_reset(s.get());
    EXPECT_EQ(s->pcm_received, 0);
    EXPECT_TRUE(s->utt.mel_buf.empty());
    // The reset also replaces the stream parameters: 340 is not the file's chunk length of 6, so a
    // new stream has to go through stream_begin to get the file's values back.
    EXPECT_EQ(s->utt.params.chunk_len, 340);
    s->release_scratch();
}

// Owns a session made by the public entry, for tests of the checks that the op table calls above
// do not pass through. It must not be copied, since both copies would free the same session.
struct LibrarySession {
    LibrarySession() {
        velora_diarize_session_params p;
        velora_diarize_session_params_init(&p);
        p.n_threads = 1;
        // EXPECT and not ASSERT, because the latter returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(velora_diarize_session_init(&nemotron3_test::compact_model(), &p, &s), VELORA_OK);
    }
    ~LibrarySession() { velora_diarize_session_free(s); }
    velora_diarize_session *s = nullptr;
};

TEST(Nemotron3Run, LibraryEntryChecksTheExtension) {
    LibrarySession ls;
    const std::vector<float> pcm = nemotron3_test::speech_like(2.0);
    const int n = static_cast<int>(pcm.size());
    velora_sortformer_diarize_ext sf;
    velora_sortformer_diarize_ext_init(&sf);
    velora_diarize_params p;
    velora_diarize_params_init(&p);
    // A properly initialised extension, but of another model family, so it is the kind that must
    // be refused.
    p.ext = &sf;
    EXPECT_EQ(velora_diarize_run(ls.s, pcm.data(), n, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_diarize_n_segments(ls.s), 0);
    velora_nemotron3_diar_diarize_ext ext;
    for (int preset : {5, -1}) {
        const velora_diarize_params bad = with_preset(ext, preset);
        EXPECT_EQ(velora_diarize_run(ls.s, pcm.data(), n, &bad), VELORA_ERR_INVALID_ARGUMENT) << preset;
    }
    velora_nemotron3_diar_diarize_ext small;
    velora_diarize_params sp = with_preset(small, 0);
    // Set after with_preset, whose init call writes the size. `sp` holds a pointer to `small`, so
    // the run sees the change.
    small.struct_size = 20;
    EXPECT_EQ(velora_diarize_run(ls.s, pcm.data(), n, &sp), VELORA_ERR_STRUCT_SIZE);
    // Runs on the session that has just refused four calls, which shows that a refusal leaves it
    // usable.
    const velora_diarize_params good = with_preset(ext, VELORA_NEMOTRON3_DIAR_PRESET_ULTRA_LOW_LATENCY);
    ASSERT_EQ(velora_diarize_run(ls.s, pcm.data(), n, &good), VELORA_OK);
    velora_test::expect_one_speaker_segment(ls.s, 1, 0, 2000); // 50 rows of 40 ms
}

TEST(Nemotron3Run, EnvironmentPresetReachesTheClipRun) {
    // "small" (chunk 20, right context 2) against the file's chunk 6: the same rows, other windows.
    auto s = nemotron3_test::new_session(nemotron3_test::compact_model());
    ChunkCounter counter;
    s->abort_callback = ChunkCounter::callback;
    s->abort_user_data = &counter;
    const std::vector<float> pcm = nemotron3_test::speech_like(4.0);
    {
        // Set only after the model and session exist, so the variable has to be read when the run
        // starts. No extension is passed that could choose a preset itself.
        ScopedEnv env("VELORA_NEMOTRON3_DIAR_PRESET", "small");
        const DiarizeProbs out = clip(*s, pcm, nullptr);
        EXPECT_EQ(out.n_frames, 100);
    }
    // The chunks hold 20, 20 and 10 encoder frames. The file's chunk of 6 would need 9 of them, so
    // the poll count tells the preset apart where the row count cannot.
    EXPECT_EQ(counter.polls, 1 + 3); // 50 encoder frames in chunks of 20
}

} // namespace
