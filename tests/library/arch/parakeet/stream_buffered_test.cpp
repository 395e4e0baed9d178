// Parakeet buffered streaming: the "PKBS" record's millisecond-to-frame conversion and refusals, when
// windows are emitted, the short stream's one padded window, token times clamped to the received
// audio, and a long stream holding only the samples later windows can reach.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/stream_chunk.h"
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
using velora_test::LogCapture;
using velora_test::ParakeetFixture;
using velora_test::ParakeetProfile;

velora_parakeet_buffered_stream_ext record(int32_t l, int32_t c, int32_t r) {
    velora_parakeet_buffered_stream_ext e;
    velora_parakeet_buffered_stream_ext_init(&e);
    e.left_context_ms = l;
    e.chunk_ms = c;
    e.right_context_ms = r;
    return e;
}

velora_status begin(Library &lib, const void *ext = nullptr) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    sp.ext = ext;
    return velora_stream_begin(lib.session, &rp, &sp);
}

velora_stream_update feed(Library &lib, const float *pcm, size_t n) {
    velora_stream_update u;
    velora_stream_update_init(&u);
    EXPECT_EQ(velora_stream_feed(lib.session, pcm, static_cast<int32_t>(n), &u), VELORA_OK);
    return u;
}

ParakeetSession &session(Library &lib) { return *static_cast<ParakeetSession *>(lib.session); }

TEST(ParakeetBufferedStream, RecordMillisecondsBecomeEncoderFrames) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::buffered())), VELORA_OK);
    const auto &m = *static_cast<const ParakeetModel *>(lib.model);
    EXPECT_EQ(velora::parakeet::encoder_frame_ms(m), 80);
    const std::string invalid = "parakeet buffered: requested (L, C, R)_ms = (%s) is invalid. Use -1 on any field to "
                                "select the model default; otherwise the value must be 0 or a positive exact multiple "
                                "of the 80 ms encoder frame.";
    auto invalid_line = [&](const std::string &values) {
        return invalid.substr(0, invalid.find("%s")) + values + invalid.substr(invalid.find("%s") + 2);
    };
    struct Case {
        int32_t l, c, r;
        velora_status status;
        int32_t L, C, R;
        std::string line; // error line, or the info line of an off-menu geometry
    };
    const Case cases[] = {
        {-1, -1, -1, VELORA_OK, 8, 4, 2, ""},
        {960, 160, 240, VELORA_OK, 12, 2, 3,
         "parakeet buffered: (L, C, R) = (12, 2, 3) encoder frames is outside the training menu (L=4,8, C=2,4, R=2,); "
         "running it as requested"},
        {0, -1, 0, VELORA_OK, 0, 4, 0,
         "parakeet buffered: (L, C, R) = (0, 4, 0) encoder frames is outside the training menu (L=4,8, C=2,4, R=2,); "
         "running it as requested"},
        {320, 320, 160, VELORA_OK, 4, 4, 2, ""},
        {100, -1, -1, VELORA_ERR_INVALID_ARGUMENT, 0, 0, 0, invalid_line("100, -1, -1")},
        {-1, -1, 100, VELORA_ERR_INVALID_ARGUMENT, 0, 0, 0, invalid_line("-1, -1, 100")},
        {-2, -1, -1, VELORA_ERR_INVALID_ARGUMENT, 0, 0, 0, invalid_line("-2, -1, -1")},
        {-1, 0, -1, VELORA_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested chunk = 0 encoder frames (0 ms); the chunk must be at least one 80 ms encoder "
         "frame"},
        {1498 * 80, 80, 80, VELORA_OK, 1498, 1, 1, ""},
        {1499 * 80, 80, 80, VELORA_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (1499, 1, 1) encoder frames spans more than the 120 s "
         "buffered-window limit (left + chunk + right)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.l) + " " + std::to_string(c.c) + " " + std::to_string(c.r));
        const velora_parakeet_buffered_stream_ext e = record(c.l, c.c, c.r);
        EXPECT_EQ(e.struct_size, 32u);
        EXPECT_EQ(e.kind, velora::ext_kind("PKBS"));
        velora_stream_params sp;
        velora_stream_params_init(&sp);
        sp.ext = &e;
        int32_t L = -9, C = -9, R = -9;
        {
            // Validation gives no menu notice.
            LogCapture log;
            EXPECT_EQ(velora::parakeet::resolve_buffered_stream_geom(m, &sp, L, C, R, false), c.status);
            EXPECT_FALSE(log.contains("outside the training menu"));
        }
        LogCapture log;
        EXPECT_EQ(begin(lib, &e), c.status);
        if (c.status == VELORA_OK) {
            EXPECT_EQ(session(lib).buffered.left, c.L);
            EXPECT_EQ(session(lib).buffered.chunk, c.C);
            EXPECT_EQ(session(lib).buffered.right, c.R);
            if (!c.line.empty()) {
                EXPECT_TRUE(log.has(VELORA_LOG_INFO, c.line));
            }
            velora_stream_reset(lib.session);
        } else {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line));
        }
    }
    // A cache-aware record is refused on a buffered model.
    velora_parakeet_stream_ext pkst;
    velora_parakeet_stream_ext_init(&pkst);
    EXPECT_EQ(begin(lib, &pkst), VELORA_ERR_INVALID_ARGUMENT);
}

// Default geometry (8, 4, 2) frames of 1280 samples: the first window needs C + R = 6 frames, every
// later one 4 more.
TEST(ParakeetBufferedStream, WindowsAfterChunkAndRightContext) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::buffered(), 5)), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    const std::vector<float> pcm = noise(2.0, 3);
    struct Step {
        size_t upto;
        int windows;
        int64_t covered_ms;
    };
    const Step steps[] = {{7679, 0, 0}, {7680, 1, 320}, {12799, 1, 320}, {12800, 2, 640}, {20480, 3, 960}};
    size_t fed = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.upto);
        const velora_stream_update u = feed(lib, pcm.data() + fed, st.upto - fed);
        fed = st.upto;
        EXPECT_EQ(session(lib).buffered.window_counter, st.windows);
        EXPECT_EQ(u.committed_ms, st.covered_ms);
        EXPECT_EQ(u.audio_ms, static_cast<int64_t>(fed) / 16);
    }
    // Three centres of 4 frames, then the last window: 10 frames of left context, the pending right
    // context and the rest (4 frames) and 2 of silence, 20480 samples, 129 mel and 17 encoder frames,
    // the 7 after the left context decoded.
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
    EXPECT_EQ(session(lib).buffered.window_counter, 4);
    EXPECT_EQ(session(lib).decoder.frame_offset, 12 + 7);
    EXPECT_EQ(u.committed_ms, 1280);
    EXPECT_EQ(u.pending_ms, 0);
}

// Less audio than the first window: finalize emits one window of everything received plus R frames
// of silence, and decodes all of it; token times stay inside the received audio.
TEST(ParakeetBufferedStream, ShortStreamGivesOnePaddedWindow) {
    Library lib;
    ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::buffered(), 5)), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    const std::vector<float> pcm = noise(0.3, 8);
    feed(lib, pcm.data(), pcm.size());
    EXPECT_EQ(session(lib).buffered.window_counter, 0);
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
    const ParakeetSession &s = session(lib);
    EXPECT_EQ(s.buffered.window_counter, 1);
    // 4800 samples and 2560 of silence: 47 mel frames, 6 encoder frames, all decoded.
    EXPECT_EQ(s.decoder.frame_offset, 6);
    EXPECT_EQ(u.audio_ms, 300);
    EXPECT_EQ(u.committed_ms, 300);
    for (const auto &t : s.result.tokens) {
        EXPECT_LE(t.t1_ms, 300);
        EXPECT_LE(t.t0_ms, t.t1_ms);
    }
    // Finalize with nothing fed emits nothing and leaves an empty, not-valid result.
    ASSERT_EQ(begin(lib), VELORA_OK);
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
    EXPECT_EQ(session(lib).buffered.window_counter, 0);
    EXPECT_FALSE(session(lib).result.result_valid);
    EXPECT_FALSE(u.changed);
}

TEST(ParakeetBufferedStream, TokenTimesAreClampedToTheReceivedAudio) {
    const ParakeetModel &m = parakeet_test::compact_model("rnnt");
    ParakeetSession s;
    s.model = const_cast<ParakeetModel *>(&m);
    s.stream_tokens = {{3, 0.9f, 2, 1}, {4, 0.8f, 5, 1}, {5, 0.7f, 7, 1}};
    s.stream_audio_received_us = 500000; // 500 ms
    velora::parakeet::rebuild_streaming_result_text(s, m);
    ASSERT_EQ(s.result.tokens.size(), 3u);
    EXPECT_EQ(s.result.tokens[0].t0_ms, 160); // not clamped without buffered mode
    EXPECT_EQ(s.result.tokens[2].t1_ms, 640);
    s.buffered.active = true;
    velora::parakeet::rebuild_streaming_result_text(s, m);
    EXPECT_EQ(s.result.tokens[0].t0_ms, 160);
    EXPECT_EQ(s.result.tokens[0].t1_ms, 240);
    EXPECT_EQ(s.result.tokens[1].t0_ms, 400);
    EXPECT_EQ(s.result.tokens[1].t1_ms, 480);
    EXPECT_EQ(s.result.tokens[2].t0_ms, 500); // 560 - 640 clamped to the 500 ms received
    EXPECT_EQ(s.result.tokens[2].t1_ms, 500);
    EXPECT_EQ(s.result.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(s.result.words.empty());
}

// The sample buffer keeps only what a later window can reach (the whole stream was kept before:
// about 230 MB an hour); windows never reach dropped audio, whatever the geometry and packet size.
TEST(ParakeetBufferedStream, LongStreamKeepsOnlyReachableSamples) {
    struct Case {
        int32_t l, c, r; // ms
        size_t packet;
    };
    const Case cases[] = {{-1, -1, -1, 1600}, {640, 80, 0, 700}, {0, 320, 160, 5000}, {160, 80, 800, 333}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.l);
        Library lib;
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::buffered(), 5)), VELORA_OK);
        const velora_parakeet_buffered_stream_ext e = record(c.l, c.c, c.r);
        ASSERT_EQ(begin(lib, &e), VELORA_OK);
        const ParakeetSession &s = session(lib);
        const size_t window =
            static_cast<size_t>(s.buffered.left_samples + s.buffered.chunk_samples + s.buffered.right_samples);
        const std::vector<float> pcm = noise(12.0, 17);
        size_t most = 0;
        for (size_t i = 0; i < pcm.size(); i += c.packet) {
            feed(lib, pcm.data() + i, std::min(c.packet, pcm.size() - i));
            most = std::max(most, s.pcm.size());
        }
        EXPECT_LE(most, 2 * window + c.packet);
        EXPECT_GT(s.buffered.buffer_start, 0);
        velora_stream_update u;
        velora_stream_update_init(&u);
        ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
        EXPECT_EQ(u.audio_ms, 12000);
    }
}

// Encoder agreement of a buffered window with the offline encoder, with and without flash attention.
// Observed: 0 (the same operations on the same frames).
constexpr float k_window_vs_offline_tol = 1e-4f;

// A window's mel ends in one frame past its audio, which gives the encoder one frame more than the
// window's own. With a chunk as long as the first window (no left or right context) every frame of
// the window attends to all of the window, as the offline encoder does on the window's audio: the
// window's frames, up to its last one, are the offline encoder's, because the frame past the audio
// is masked out of every depthwise convolution (and its attention row, which sees none of the
// window, stays finite).
TEST(ParakeetBufferedStream, WindowEdgeFramesMatchTheOfflineEncoder) {
    for (const char *no_flash : {"1", ""}) {
        SCOPED_TRACE(no_flash[0] != '\0' ? "without flash attention" : "with flash attention");
        velora_test::ScopedEnv env("VELORA_NO_FLASH", no_flash);
        Library lib;
        ASSERT_EQ(lib.open(ParakeetFixture(ParakeetProfile::buffered(), 5)), VELORA_OK);
        const auto &m = *static_cast<const ParakeetModel *>(lib.model);
        const velora_parakeet_buffered_stream_ext e = record(0, 480, 0);
        ASSERT_EQ(begin(lib, &e), VELORA_OK);
        const std::vector<float> pcm = noise(0.48, 6);
        feed(lib, pcm.data(), pcm.size());
        const ParakeetSession &s = session(lib);
        ASSERT_EQ(s.buffered.window_counter, 1);
        const int d = m.hparams.d_model, frames = 6;
        ASSERT_EQ(s.enc_host.size(), static_cast<size_t>(frames + 1) * d);

        // The offline encoder over the window's audio, whose mel drops the frame past the audio.
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(m.mel->compute(pcm.data(), pcm.size(), mel, n_mels, n_frames, 1, 0), 0);
        n_frames = m.mel->drop_nemo_padding_frame(mel, n_frames, pcm.size());
        const std::vector<float> offline = parakeet_test::offline_encoder(m, mel, n_frames);
        ASSERT_EQ(offline.size(), static_cast<size_t>(frames) * d);
        for (int f = 0; f < frames; ++f) {
            float worst = 0.0f;
            for (int i = 0; i < d; ++i) {
                const float a = s.enc_host[static_cast<size_t>(f * d + i)], o = offline[static_cast<size_t>(f * d + i)];
                ASSERT_TRUE(std::isfinite(a)) << "frame " << f;
                worst = std::max(worst, std::fabs(a - o));
            }
            EXPECT_LT(worst, k_window_vs_offline_tol) << "frame " << f;
        }
    }
}

} // namespace
