// voxtral_realtime streaming: the "VRST" record and its ranges, passes only after an interval of new
// audio, the scripted words live, the final text equal to the offline text at the same delay, bounded
// state over a long stream, the received-audio counter, and the truncation at the decoder's cap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"
#include "arch/voxtral_realtime/stream_pass.h"
#include "arch/voxtral_realtime/voxtral_realtime_session.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace voxtral_realtime_test;
using velora_test::LogCapture;
namespace vr = velora::voxtral_realtime;

const VoxtralRealtimeFixture &fixture() {
    return velora_test::compact_fixture<VoxtralRealtimeFixture, VoxtralRealtimeProfile>();
}

// The result points at ext and does not own it, so the record must live as long as the parameters
// are in use. Taking a non-const reference keeps a temporary from being passed.
velora_stream_params params_with(velora_voxtral_realtime_stream_ext &ext) {
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    sp.ext = &ext;
    return sp;
}

TEST(VoxtralRealtimeStreamExt, InitialiserBytes) {
    unsigned char buf[24];
    // Zeroing first makes the whole-buffer comparison well defined, even for bytes the initialiser
    // might leave alone.
    std::memset(buf, 0, sizeof buf);
    auto *e = reinterpret_cast<velora_voxtral_realtime_stream_ext *>(buf);
    EXPECT_EQ(velora_voxtral_realtime_stream_ext_init(e), e);
    // The expected image is little-endian: the size 24 in the first eight bytes, the kind as the
    // letters VRST at offset 8, four zero bytes, then the delay and the interval, both -1 for "use
    // the default".
    const unsigned char want[24] = {0x18, 0, 0, 0, 0,    0,    0,    0,    0x56, 0x52, 0x53, 0x54,
                                    0,    0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(buf, want, sizeof buf), 0);
    EXPECT_EQ(velora_voxtral_realtime_stream_ext_init(nullptr), nullptr);
}

TEST(VoxtralRealtimeStreamExt, DelayIntervalAndRecordChecks) {
    ModelPtr m = loaded(fixture());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    struct Case {
        int32_t delay, interval;
        size_t size;
        uint32_t kind;
        velora_status want;
        int32_t delay_used, interval_used;
    };
    // The same four kind bytes as in InitialiserBytes, read as a little-endian number: 56 52 53 54
    // becomes 0x54535256.
    const uint32_t vrst = 0x54535256u;
    // The cases mark the edges of the accepted values. Delays 1, 15 and 30 pass while 0, 16 and 29
    // fail, and -1 picks the model's default. An interval may be 0, -1 stands for 1000 ms, and -2
    // is refused. A short record gets its own status, distinct from that of a wrong kind.
    const std::vector<Case> cases = {
        {0, -1, 24, vrst, VELORA_ERR_INVALID_ARGUMENT, 0, 0},
        {16, -1, 24, vrst, VELORA_ERR_INVALID_ARGUMENT, 0, 0},
        {29, -1, 24, vrst, VELORA_ERR_INVALID_ARGUMENT, 0, 0},
        {15, -1, 24, vrst, VELORA_OK, 15, 1000},
        {30, 0, 24, vrst, VELORA_OK, 30, 0},
        {1, 250, 24, vrst, VELORA_OK, 1, 250},
        {-1, -1, 24, vrst, VELORA_OK, 6, 1000}, // the model's default delay
        {-1, -2, 24, vrst, VELORA_ERR_INVALID_ARGUMENT, 0, 0},
        {-1, -1, 20, vrst, VELORA_ERR_STRUCT_SIZE, 0, 0},
        {-1, -1, 12, vrst, VELORA_ERR_STRUCT_SIZE, 0, 0},
        {-1, -1, 24, 0x54534B50u, VELORA_ERR_INVALID_ARGUMENT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << c.delay << " interval " << c.interval << " size " << c.size);
        velora_voxtral_realtime_stream_ext ext;
        velora_voxtral_realtime_stream_ext_init(&ext);
        ext.delay = c.delay;
        ext.update_interval_ms = c.interval;
        // Size and kind are overwritten after the initialiser, which would otherwise restore valid
        // values.
        ext.struct_size = c.size;
        ext.kind = c.kind;
        const velora_stream_params sp = params_with(ext);
        // Validation and begin must give the same answer, so that a caller who validates first is
        // not surprised by begin.
        EXPECT_EQ(vr::stream_validate(s.get(), nullptr, &sp), c.want);
        EXPECT_EQ(vr::stream_begin(s.get(), nullptr, &sp), c.want);
        if (c.want == VELORA_OK) {
            EXPECT_EQ(vs(s).stream.delay, c.delay_used);
            EXPECT_EQ(vs(s).stream.interval_ms, c.interval_used);
            // A successful begin has already computed the decoder's scales for the chosen delay,
            // so the first pass can rely on them.
            EXPECT_EQ(vs(s).scales.delay, c.delay_used);
        }
        // Runs after refused cases too, so each case starts from a session without a stream.
        vr::stream_reset(s.get());
    }
    // Without an extension: the initialiser's values; the default delay is taken even outside the
    // accepted set.
    ModelPtr odd;
    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    // An explicit delay of 20 would be refused, since only the edges shown above and 30 pass; as
    // the model's own default it is used unchecked.
    p.default_delay = 20;
    const VoxtralRealtimeFixture fx(p);
    ASSERT_EQ(load_fixture(fx, {}, odd), VELORA_OK);
    SessionPtr so = session(*odd);
    ASSERT_EQ(vr::stream_begin(so.get(), nullptr, nullptr), VELORA_OK);
    EXPECT_EQ(vs(so).stream.delay, 20);
    EXPECT_EQ(vs(so).stream.interval_ms, 1000);
    // The kind is tied to its slot: the same record is not accepted as a run extension.
    EXPECT_TRUE(vr::accepts_ext_kind(m.get(), VELORA_EXT_SLOT_STREAM, vrst));
    EXPECT_FALSE(vr::accepts_ext_kind(m.get(), VELORA_EXT_SLOT_RUN, vrst));
}

TEST(VoxtralRealtimeStream, PassesWaitForAnIntervalOfAudio) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    velora_voxtral_realtime_stream_ext ext;
    velora_voxtral_realtime_stream_ext_init(&ext);
    ext.delay = 6;
    ext.update_interval_ms = 500;
    const velora_stream_params sp = params_with(ext);
    ASSERT_EQ(vr::stream_begin(s.get(), nullptr, &sp), VELORA_OK);
    const std::vector<float> pcm = clip(16000 * 6);
    velora_stream_update u;
    std::vector<bool> changed;
    int64_t last_ms = 0;
    std::string text_at_first;
    // 96000 samples make 60 packets of 100 ms. An interval of 500 ms is 8000 samples, so the fifth
    // packet is the first to complete one.
    for (size_t at = 0; at < pcm.size(); at += 1600) { // 100 ms packets
        velora_stream_update_init(&u);
        ASSERT_EQ(vr::stream_feed(s.get(), pcm.data() + at, 1600, &u), VELORA_OK);
        EXPECT_EQ(u.audio_ms, last_ms + 100); // grows by what was fed, also once the buffer front is dropped
        last_ms = u.audio_ms;
        changed.push_back(u.changed);
    }
    // A pass only every fifth packet: nothing changes in between.
    for (size_t i = 0; i < changed.size(); ++i)
        if ((i + 1) % 5 != 0) {
            // Only the packets in between are checked. A fifth packet that runs a pass may also
            // leave the text unchanged, for instance before the prompt is covered, so nothing is
            // asserted about it.
            EXPECT_FALSE(changed[i]) << "packet " << i;
        }
    // 33 + 6 audio tokens are needed before the prompt is prefilled: 32 of them are the silent pad.
    EXPECT_EQ(s->result.full_text, "hello world");
    EXPECT_LT(vs(s).stream.samples_dropped + 0, static_cast<int64_t>(pcm.size()));
    // Some samples have left the front of the buffer by now, so the audio_ms checks in the loop
    // also covered a buffer that no longer starts at sample 0.
    EXPECT_GT(vs(s).stream.samples_dropped, 0);
    velora_stream_update_init(&u);
    ASSERT_EQ(vr::stream_finalize(s.get(), &u), VELORA_OK);
    // The final pass reports a change although the words are the same as before it; a caller
    // cannot take changed as proof of new text.
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.audio_ms, 6000);
    EXPECT_EQ(u.committed_ms, 6000);
    EXPECT_EQ(s->result.full_text, "hello world");
    ASSERT_EQ(s->result.segments.size(), 1u);
    // The segment ends with the received audio at 6000 ms; the silence added around it is not
    // counted.
    EXPECT_EQ(s->result.segments[0].t1_ms, 6000);
}

TEST(VoxtralRealtimeStream, NoTextBeforeThePromptIsCovered) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    // Delay 6: the prefill needs 39 audio tokens, 7 of them real audio (80 ms each).
    for (const auto &[samples, text] :
         std::vector<std::pair<int, std::string>>{{1280 * 6, ""}, {1280 * 9, "hello world"}}) {
        // Six real tokens give 32 + 6 = 38, one short of the 39 needed, so the text stays empty.
        // Nine give 41, which is enough to prefill and to decode the scripted words.
        SCOPED_TRACE(samples);
        velora_status st = VELORA_OK;
        velora_voxtral_realtime_stream_ext ext;
        velora_voxtral_realtime_stream_ext_init(&ext);
        ext.delay = 6;
        // With no interval to wait for, the single feed below runs its pass at once, and the text
        // can be checked without finalising.
        ext.update_interval_ms = 0;
        const velora_stream_params sp = params_with(ext);
        ASSERT_EQ(vr::stream_begin(s.get(), nullptr, &sp), VELORA_OK);
        const std::vector<float> pcm = clip(samples);
        velora_stream_update u;
        velora_stream_update_init(&u);
        st = vr::stream_feed(s.get(), pcm.data(), samples, &u);
        ASSERT_EQ(st, VELORA_OK);
        EXPECT_EQ(s->result.full_text, text);
        vr::stream_reset(s.get());
    }
    // Finalising right after the start runs one pass over the padding alone.
    ASSERT_EQ(vr::stream_begin(s.get(), nullptr, nullptr), VELORA_OK);
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(vr::stream_finalize(s.get(), &u), VELORA_OK);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(s->result.full_text, "hello world");
}

// With the front end's normalisation off, every frame depends only on its own samples: a live stream
// fed in uneven packets ends with the offline text at the same delay.
TEST(VoxtralRealtimeStream, FinalTextEqualsTheOfflineText) {
    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    p.normalize = "none";
    const VoxtralRealtimeFixture fx(p, 4);
    ModelPtr m = loaded(fx);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    const std::vector<float> pcm = clip(16000 * 3, 11);
    ASSERT_EQ(run(s, pcm, 0), VELORA_OK);
    const std::string offline = s->result.raw_text;
    const std::string offline_text = s->result.full_text;
    ASSERT_FALSE(offline.empty());
    // The packet sizes divide neither the 1280-sample token nor the 3200 samples of the 200 ms
    // interval evenly. A pass waits for several packets of 1000, whereas one packet of 7777 spans
    // more than two intervals.
    for (int packet : {1000, 7777}) {
        SCOPED_TRACE(packet);
        velora_status st = VELORA_OK;
        // A delay of 30 is the one offline runs use; any other would change the prompt and the
        // scales, and the texts could differ.
        const std::string live = stream_text(s, pcm, packet, 30, 200, st);
        ASSERT_EQ(st, VELORA_OK);
        EXPECT_EQ(live, offline_text);
        // This compares the text before trimming, so a difference in outer spaces shows as well.
        // It has to come before stream_reset, while the stream's tokens are still there.
        EXPECT_EQ(m->vocab.decode(vs(s).stream.generated), offline);
        vr::stream_reset(s.get());
    }
}

// State kept over a long stream stays bounded: PCM from four mel frames before the first unconsumed
// one, embeddings from the decoder position on, the ring within its positions.
TEST(VoxtralRealtimeStream, StateStaysBoundedOverALongStream) {
    ModelPtr m = loaded(fixture());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    velora_voxtral_realtime_stream_ext ext;
    velora_voxtral_realtime_stream_ext_init(&ext);
    ext.delay = 6;
    ext.update_interval_ms = 1000;
    const velora_stream_params sp = params_with(ext);
    ASSERT_EQ(vr::stream_begin(s.get(), nullptr, &sp), VELORA_OK);
    const std::vector<float> second = clip(16000, 5);
    size_t max_pcm = 0, max_rows = 0;
    for (int i = 0; i < 150; ++i) { // 150 s: the 1536-position ring is compacted several times
        ASSERT_EQ(vr::stream_feed(s.get(), second.data(), 16000, nullptr), VELORA_OK);
        max_pcm = std::max(max_pcm, vs(s).stream.pcm.size());
        // Embeddings are stored flat, 32 floats per row in the compact profile, so the division
        // gives the number of rows held.
        max_rows = std::max(max_rows, vs(s).stream.embeddings.size() / 32);
        EXPECT_LE(vs(s).stream.ring_slot, vr::k_enc_ring);
    }
    // One second of new audio plus two tokens' worth of samples. Without dropping, the buffer
    // would reach 2400000 samples by the end.
    EXPECT_LT(max_pcm, 16000u + 1280u * 2);
    // A second holds 16000 / 1280 = 12.5 tokens, so at most 16 rows means that the decoder keeps
    // up and the rows it has consumed are released.
    EXPECT_LE(max_rows, 16u);
    // Proves that the ring really was compacted: 150 s are 1875 tokens of four encoder frames
    // each, about 7500 frames against 1536 positions.
    EXPECT_GT(vs(s).stream.ring_base, 0);
    // Compaction moves the base forward and the slot back by the same amount, so their sum remains
    // the absolute encoder position.
    EXPECT_EQ(vs(s).stream.enc_positions, vs(s).stream.ring_base + vs(s).stream.ring_slot);
    EXPECT_EQ(s->stream_audio_received_us, int64_t{150} * 1000000);
    ASSERT_EQ(vr::stream_finalize(s.get(), nullptr), VELORA_OK);
}

// A stream's decoder cache starts at 2048 positions, not the decoder's whole window, and grows by
// doubling to the positions the steps reach, at most the window: the rows written stay, the new
// rows are zero.
TEST(VoxtralRealtimeStream, DecoderCacheGrowsWithTheStream) {
    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    // 6000 is not reached by doubling 2048, so the final step can tell a cache capped at the
    // window from one that simply doubled to 8192.
    p.dec_window = 6000;
    const VoxtralRealtimeFixture fx(p);
    ModelPtr m = loaded(fx);
    ASSERT_NE(m, nullptr);
    // F32 keeps the pattern exact, so the values can be compared for equality after the copy.
    SessionPtr s = session(*m, /*kv_type=*/1); // F32
    velora_voxtral_realtime_stream_ext ext;
    velora_voxtral_realtime_stream_ext_init(&ext);
    const velora_stream_params sp = params_with(ext);
    ASSERT_EQ(vr::stream_begin(s.get(), nullptr, &sp), VELORA_OK);
    auto &kv = vs(s).kv;
    ASSERT_EQ(kv.n_ctx, vr::k_initial_kv);
    const size_t first_bytes = ggml_backend_buffer_get_size(kv.buf);
    const int64_t row = int64_t{p.head_dim} * p.kv_heads, layers = p.dec_layers, kept = 100;
    // Covers every row of every layer, not just the rows that count as written. Its values run
    // from 1 to 997 and are never zero, so a kept value cannot pass for a cleared one.
    std::vector<float> pattern(static_cast<size_t>(row * kv.n_ctx * layers));
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<float>(i % 997) + 1.0f;
    ASSERT_EQ(kv.k->type, GGML_TYPE_F32);
    ggml_backend_tensor_set(kv.k, pattern.data(), 0, pattern.size() * sizeof(float));
    ggml_backend_tensor_set(kv.v, pattern.data(), 0, pattern.size() * sizeof(float));
    // Only the first 100 rows count as written. Rows 100 to 2047 hold pattern values too, yet
    // growth must not carry them over: the loop below expects zeros there.
    kv.n_past = kv.n_pos = static_cast<int32_t>(kept);

    ASSERT_EQ(vr::grow_decoder_cache(vs(s), *m, vr::k_initial_kv), VELORA_OK);
    EXPECT_EQ(kv.n_ctx, vr::k_initial_kv) << "positions that fit leave the cache as it is";
    // 3000 positions do not fit in 2048, and one doubling to 4096 is enough.
    ASSERT_EQ(vr::grow_decoder_cache(vs(s), *m, 3000), VELORA_OK);
    EXPECT_EQ(kv.n_ctx, 2 * vr::k_initial_kv);
    EXPECT_EQ(ggml_backend_buffer_get_size(kv.buf), 2 * first_bytes);
    EXPECT_EQ(kv.n_past, kept);
    // The tensors are taken from kv after the growth, since pointers read before it may refer to
    // the old buffer.
    for (ggml_tensor *t : {kv.k, kv.v}) {
        std::vector<float> got(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, got.data(), 0, ggml_nbytes(t));
        for (int64_t l = 0; l < layers; ++l)
            for (int64_t r = 0; r < kv.n_ctx; ++r) {
                // Layers lie one after another, n_ctx rows each, so growth moves every layer but
                // the first. Row 5 of layer 1 was at 2048 + 5 = 2053 and is now at 4096 + 5 =
                // 4101; a single flat copy would mix the layers.
                const float *at = got.data() + (l * kv.n_ctx + r) * row;
                const float *want = pattern.data() + (l * vr::k_initial_kv + r) * row;
                for (int64_t i = 0; i < row; ++i)
                    ASSERT_EQ(at[i], r < kept ? want[i] : 0.0f) << t->name << " layer " << l << " row " << r;
            }
    }
    ASSERT_EQ(vr::grow_decoder_cache(vs(s), *m, 100000), VELORA_OK);
    EXPECT_EQ(kv.n_ctx, 6000) << "at most the window";
}

TEST(VoxtralRealtimeStream, TextFreezesAtTheDecoderCap) {
    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    // Four seconds are 50 tokens, and the 32 silent ones in front bring the stream to 82, well
    // past this cap of 50.
    p.positions = 50;
    const VoxtralRealtimeFixture fx(p, 2);
    ModelPtr m = loaded(fx);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    LogCapture log;
    velora_status st = VELORA_OK;
    (void)stream_text(s, clip(16000 * 4), 4000, 6, 0, st);
    // Reaching the cap is no error for a stream: feeding and finalising still succeed and the
    // truncated flag reports the loss. An offline run that needs more positions than the model has
    // is refused instead.
    ASSERT_EQ(st, VELORA_OK);
    EXPECT_TRUE(s->truncated);
    EXPECT_EQ(vs(s).stream.dec_pos, 50);
    // Passes go on after the cap is reached, with an interval of 0 and more packets to come, but
    // the warning is given once per stream.
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 1u);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING, "voxtral_realtime: output truncated at the 50-token context cap before "
                                            "end-of-stream; transcript may be incomplete."));
}

// VELORA_VOXTRAL_REALTIME_STREAM_TIMING: the final pass logs its stage times and what it holds.
TEST(VoxtralRealtimeStream, TimingLinesOnTheFinalPass) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    for (const char *value : {"1", "0", ""}) {
        SCOPED_TRACE(value);
        // Set before the stream begins and restored when the iteration ends, so the setting does
        // not reach the next value or other tests.
        velora_test::ScopedEnv env("VELORA_VOXTRAL_REALTIME_STREAM_TIMING", value);
        LogCapture log;
        velora_status st = VELORA_OK;
        (void)stream_text(s, clip(16000 * 2), 3200, 6, 500, st);
        ASSERT_EQ(st, VELORA_OK);
        const bool on = value[0] == '1';
        EXPECT_EQ(log.contains("[stream-timing] mel="), on);
        EXPECT_EQ(log.contains("[stream-mem] retained PCM="), on);
        if (on) {
            // At least two debug lines, one for the stage times and one for the memory held.
            EXPECT_EQ(log.count_at(VELORA_LOG_DEBUG) >= 2, true);
        }
        vr::stream_reset(s.get());
    }
}

} // namespace
