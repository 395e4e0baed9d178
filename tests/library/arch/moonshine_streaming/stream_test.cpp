// Live decoding: frames become final once their right context has arrived, decodes run at the update
// interval, the stable token count never shrinks, the "MSST" record's interval and refusals, the
// frame limit, finalize, and live results against offline ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/runners.h"
#include "arch/moonshine_streaming/stream.h"
#include "harness.h"
#include "records.h"
#include "support/library_session.h"
#include "support/log_capture.h"

namespace {

namespace ms = velora::moonshine_streaming;
using mss_test::Fixture;
using mss_test::Profile;
using velora_test::LibrarySession;
using velora_test::LogCapture;

// Streams are driven through begin, feed and finalize, and state opens the session so that
// internal counters can be checked beside the public update. Fed samples become whole encoder
// frames, and a frame counts as stable once its right context is there. Stable frames add to the
// stored cross keys, and enough new ones trigger a decode. Agreement between successive decodes
// then sets how many tokens are committed, until finalize commits the rest. A few tests call the
// hooks directly to see their own reports or refusals.
ms::MoonshineStreamingSession &state(LibrarySession &lib) {
    return *static_cast<ms::MoonshineStreamingSession *>(lib.session);
}

// Begins a stream with an "MSST" interval (none: no record) and an agreement window.
velora_status begin(LibrarySession &lib, const int32_t *interval_ms = nullptr, int32_t agreement = 0) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    // The record is declared at function scope because sp may point to it while the stream begins.
    velora_moonshine_streaming_stream_ext e;
    velora_moonshine_streaming_stream_ext_init(&e);
    if (interval_ms != nullptr) {
        e.update_interval_ms = *interval_ms;
        sp.ext = &e;
    }
    // An agreement of 0 selects the default window, which AgreementWindowDecidesTheStableTokens
    // shows to be 3 decodes.
    sp.agreement_window = agreement;
    return velora_stream_begin(lib.session, &rp, &sp);
}

velora_status feed(LibrarySession &lib, const std::vector<float> &pcm, size_t from, size_t n,
                   velora_stream_update *u = nullptr) {
    // Only the start is offset here; the caller has to keep from + n within pcm.
    return velora_stream_feed(lib.session, pcm.data() + from, static_cast<int32_t>(n), u);
}

std::string committed(LibrarySession &lib) {
    velora_stream_text t;
    velora_stream_text_init(&t);
    EXPECT_EQ(velora_stream_get_text(lib.session, &t), VELORA_OK);
    // The committed part is taken by its length, so the string does not depend on a terminator
    // after it.
    return std::string(t.committed, t.committed_len);
}

// Windows (3, 5) and (3, 5): R = 8 frames of right context, L = 4.
Profile wide_right() {
    Profile p = Profile::compact();
    // A window of 3 reaches 2 frames to the left and one of 5 reaches 4 to the right. The two
    // layers add up, giving 4 on the left and 8 on the right.
    p.windows = {3, 5, 3, 5};
    return p;
}

TEST(MoonshineStreamingStream, FramesBecomeFinalAfterTheirRightContext) {
    const Fixture fx(wide_right());
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    const std::vector<float> pcm = mss_test::clip(320 * 40);
    // Stable frames are the whole frames less 8. 2879 samples hold 8 frames and give none, while
    // one sample more completes the ninth and gives 1. Twenty frames give 12 stable ones, which
    // meets the default interval of 12 and decodes. At 23 frames just 3 are new, so nothing is
    // decoded until 32 frames bring another 12.
    const struct {
        size_t samples; // total fed
        int32_t stable;
        int32_t decoded;
    } steps[] = {{2879, 0, 0},       {2880, 1, 0},       {320 * 19 + 319, 11, 0},
                 {320 * 20, 12, 12}, {320 * 23, 15, 12}, {320 * 32, 24, 24}};
    size_t fed = 0;
    int64_t received_us = 0; // each feed's samples in whole microseconds
    for (const auto &st : steps) {
        velora_stream_update u;
        velora_stream_update_init(&u);
        ASSERT_EQ(feed(lib, pcm, fed, st.samples - fed, &u), VELORA_OK);
        // The division truncates per feed, so the sum can lag behind the true time. The first feed
        // gives 179937 us and the single sample after it 62, making 179 ms although 2880 samples
        // last exactly 180 ms.
        received_us += static_cast<int64_t>(st.samples - fed) * 1000000 / 16000;
        fed = st.samples;
        EXPECT_EQ(state(lib).stable_frames, st.stable) << fed << " samples";
        EXPECT_EQ(state(lib).decoded_frames, st.decoded) << fed << " samples";
        EXPECT_EQ(u.audio_ms, received_us / 1000);
        EXPECT_EQ(u.committed_ms, static_cast<int64_t>(st.stable) * 20);
    }
    // The buffer keeps only what the next slice needs: from frame stable - L - 4 on.
    EXPECT_EQ(state(lib).pcm_start, (24 - 4 - 4) * 320);
    // Unlike the samples, the cross keys are kept from the start of the stream: 24 stable frames
    // of 32 values for layer 0.
    EXPECT_EQ(state(lib).cross_k_windows[0].size(), 24u * 32u);
}

TEST(MoonshineStreamingStream, AgreementWindowDecidesTheStableTokens) {
    const Fixture fx(Profile::compact());
    // An interval of 0 still means at least one new frame. Each feed of 640 samples brings two, so
    // the five feeds make five decodes.
    const int32_t every_frame = 0;
    for (int32_t window : {0, 1}) {
        LibrarySession lib;
        ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
        ASSERT_EQ(begin(lib, &every_frame, window), VELORA_OK);
        const std::vector<float> pcm = mss_test::clip(320 * 10);
        std::vector<int32_t> stable;
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(feed(lib, pcm, 640 * static_cast<size_t>(i), 640), VELORA_OK);
            EXPECT_EQ(state(lib).decoded_frames, state(lib).stable_frames) << "interval 0 decodes every new frame";
            stable.push_back(state(lib).stable_tokens);
        }
        // With the default window the third decode is the first that can agree with two before it,
        // so the count jumps from 0 to 2 there. A window of 1 accepts the first decode at once.
        if (window == 0) {
            EXPECT_EQ(stable, (std::vector<int32_t>{0, 0, 2, 2, 2})) << "window 3: two decodes give nothing";
            EXPECT_EQ(committed(lib), "hello world");
        } else {
            EXPECT_EQ(stable, (std::vector<int32_t>{2, 2, 2, 2, 2}));
        }
    }
}

TEST(MoonshineStreamingStream, StableCountNeverShrinks) {
    // Random weights: the hypothesis changes as audio arrives.
    const Fixture fx(Profile::compact(), 7);
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx), VELORA_OK);
    // 40 ms are two encoder frames, while each feed below carries two and a half, so feeds and
    // decodes do not line up.
    const int32_t interval = 40;
    ASSERT_EQ(begin(lib, &interval), VELORA_OK);
    const std::vector<float> pcm = mss_test::clip(16000 * 3, 11);
    int32_t last = 0, revision = 0;
    for (size_t at = 0; at + 800 <= pcm.size(); at += 800) {
        velora_stream_update u;
        velora_stream_update_init(&u);
        ASSERT_EQ(feed(lib, pcm, at, 800, &u), VELORA_OK);
        // A later hypothesis may differ from an earlier one, but tokens already counted as stable
        // must not be taken back.
        EXPECT_GE(state(lib).stable_tokens, last);
        EXPECT_GE(u.revision, revision);
        last = state(lib).stable_tokens;
        revision = u.revision;
    }
    // Without any revision, the comparisons in the loop would have held trivially.
    EXPECT_GT(revision, 0);
}

TEST(MoonshineStreamingStream, ExtensionRecord) {
    velora_moonshine_streaming_stream_ext e;
    EXPECT_EQ(velora_moonshine_streaming_stream_ext_init(nullptr), nullptr);
    ASSERT_EQ(velora_moonshine_streaming_stream_ext_init(&e), &e);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(e.kind, velora::ext_kind("MSST"));
    EXPECT_EQ(e.update_interval_ms, -1);
    // 240 ms are 3840 samples, and four input frames of 80 make an encoder frame of 320, hence 12.
    // An interval of 0 is raised to one frame, and 250 ms make 12.5 frames, rounded up to 13. A
    // frame length of 0 divides by 1 and leaves 3840.
    EXPECT_EQ(ms::interval_frames_for(240, 80), 12);
    EXPECT_EQ(ms::interval_frames_for(0, 80), 1);
    EXPECT_EQ(ms::interval_frames_for(250, 80), 13);
    EXPECT_EQ(ms::interval_frames_for(240, 0), 3840);

    const Fixture fx(Profile::compact());
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    // -1 selects the default interval of 12 frames, and anything lower, such as -2, is refused.
    const int32_t minus_two = -2, minus_one = -1;
    EXPECT_EQ(begin(lib, &minus_two), VELORA_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(begin(lib, &minus_one), VELORA_OK);
    EXPECT_EQ(state(lib).interval_frames, 12);
    // Ending this stream first ensures that the refusals below come from the record and not from a
    // stream still open.
    velora_stream_reset(lib.session);

    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    velora_moonshine_streaming_stream_ext_init(&e);
    sp.ext = &e;
    e.struct_size = 16;
    EXPECT_EQ(ms::stream_validate(lib.session, &rp, &sp), VELORA_ERR_STRUCT_SIZE);
    // The size is put right again, so the kind is the one thing wrong with the record in the next
    // two calls.
    e.struct_size = 24;
    e.kind = velora::ext_kind("PKST");
    EXPECT_EQ(ms::stream_validate(lib.session, &rp, &sp), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_stream_begin(lib.session, &rp, &sp), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(ms::accepts_ext_kind(lib.model, VELORA_EXT_SLOT_STREAM, velora::ext_kind("MSST")));
    EXPECT_FALSE(ms::accepts_ext_kind(lib.model, VELORA_EXT_SLOT_RUN, velora::ext_kind("MSST")));
}

TEST(MoonshineStreamingStream, FinalizeCommitsEverythingAndPadsTheTail) {
    const Fixture fx(Profile::compact());
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    // A tail of part of an input frame: padded to whole input frames, it completes a sixth frame.
    const std::vector<float> pcm = mss_test::clip(320 * 5 + 300);
    // 1900 samples hold five whole frames and 300 samples over. Finalize pads them to 1920, a
    // multiple of 80, which completes frame six.
    ASSERT_EQ(feed(lib, pcm, 0, pcm.size()), VELORA_OK);
    EXPECT_EQ(state(lib).decoded_frames, 0) << "fewer frames than the interval: no decode yet";
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
    EXPECT_TRUE(u.final);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_EQ(state(lib).stable_frames, 6);
    EXPECT_EQ(committed(lib), "hello world");
    // A single decode is not enough for the default agreement window, so these two tokens are
    // committed by finalize itself.
    EXPECT_EQ(state(lib).stable_tokens, 2);
    EXPECT_EQ(velora_stream_get_state(lib.session), VELORA_STREAM_FINALIZED);
}

// An offline run turns even one sample into an encoder frame. A stream pads its tail only to a
// whole input frame, so 200 samples never reach the 320 needed here.
TEST(MoonshineStreamingStream, FinalizeWithoutAWholeFrameDecodesNothing) {
    const Fixture fx(Profile::compact());
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    const std::vector<float> pcm = mss_test::clip(200); // padded to 240 samples: no whole frame
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(feed(lib, pcm, 0, pcm.size(), &u), VELORA_OK);
    const int32_t revision = u.revision;
    // The record is initialised again so that values left by the feed cannot pass for what
    // finalize reports.
    velora_stream_update_init(&u);
    ASSERT_EQ(ms::stream_finalize(lib.session, &u), VELORA_OK); // the hook's own report
    EXPECT_FALSE(u.changed);
    // The revision moves on although the text did not change, so a rising revision is no proof of
    // new text.
    EXPECT_EQ(u.revision, revision + 1);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_EQ(velora_full_text(lib.session), std::string());
}

TEST(MoonshineStreamingStream, FinalizeAfterACoveringDecodeDoesNotDecodeAgain) {
    const struct {
        std::vector<int32_t> windows;
        bool decodes;
    } cases[] = {{{3, 2, 3, 0}, true}, {{3, 0, 3, 0}, false}};
    for (const auto &c : cases) {
        Profile p = Profile::compact();
        p.windows = c.windows;
        const Fixture fx(p);
        LibrarySession lib;
        ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
        ASSERT_EQ(begin(lib), VELORA_OK);
        // 12 whole frames: with right context R = 1 the last one waits for it, with R = 0 all of them
        // are final and decoded at the interval.
        const std::vector<float> pcm = mss_test::clip(320 * 12);
        // With R = 1 this feed leaves 11 stable frames, one short of the interval, and finalize
        // must decode. With R = 0 all 12 are stable and decoded already, so finalize has nothing
        // new to decode.
        ASSERT_EQ(feed(lib, pcm, 0, pcm.size()), VELORA_OK);
        const int64_t decode_us = state(lib).decode_us;
        const int32_t revision = lib.session->stream_revision;
        velora_stream_update u;
        velora_stream_update_init(&u);
        ASSERT_EQ(velora_stream_finalize(lib.session, &u), VELORA_OK);
        EXPECT_EQ(state(lib).stable_frames, 12);
        EXPECT_EQ(state(lib).decoded_frames, 12);
        // decode_us adds up the time spent decoding, so a higher value after finalize shows that
        // another decode took place.
        EXPECT_EQ(state(lib).decode_us > decode_us, c.decodes) << "R = " << c.windows[1];
        EXPECT_GT(u.revision, revision);
        EXPECT_EQ(committed(lib), "hello world");
        EXPECT_EQ(state(lib).stable_tokens, 2);
    }
}

TEST(MoonshineStreamingStream, FrameLimitCapsTheStream) {
    Profile p = Profile::compact();
    p.positions = 16;
    const Fixture fx(p);
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    const std::vector<float> pcm = mss_test::clip(320 * 30);
    LogCapture log;
    // Twenty frames in one feed overrun the limit of 16, so the stream is capped in the middle of
    // a feed.
    ASSERT_EQ(feed(lib, pcm, 0, 320 * 20), VELORA_OK);
    EXPECT_TRUE(state(lib).input_capped);
    EXPECT_EQ(state(lib).stable_frames, 16);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "moonshine_streaming stream: input reached the model's 16-frame limit (0.3 s of audio); later "
                        "audio is ignored and the transcript ends there. See velora_capabilities.max_audio_ms."));
    const std::string text = velora_full_text(lib.session);
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(feed(lib, pcm, 320 * 20, 320 * 10, &u), VELORA_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.pending_ms, 0);
    // The audio clock goes on counting ignored samples: 30 frames of 20 ms are 600 ms, although
    // the transcript ends at frame 16.
    EXPECT_EQ(u.audio_ms, 600);
    EXPECT_EQ(velora_full_text(lib.session), text);
    // Finalize accepts a null update, and a capped stream still finishes normally with its text
    // committed.
    ASSERT_EQ(velora_stream_finalize(lib.session, nullptr), VELORA_OK);
    EXPECT_EQ(committed(lib), "hello world");
    // The capture spans both feeds and finalize, so a warning repeated on later audio would be
    // counted.
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 1u) << "the limit is reported once";
}

// The offline path's cross keys of a whole clip, per layer: the adapter and the projection over every
// frame at once.
std::vector<std::vector<float>> offline_cross_keys(ms::MoonshineStreamingSession &s,
                                                   const ms::MoonshineStreamingModel &m,
                                                   const std::vector<float> &pcm) {
    std::vector<float> enc, adapted;
    int T = 0;
    EXPECT_EQ(ms::encode_pcm_to_host(s, m, pcm.data(), static_cast<int>(pcm.size()), false, enc, T), VELORA_OK);
    EXPECT_EQ(ms::apply_adapter_window(s, m, enc.data(), T, 0, false, adapted), VELORA_OK);
    // The projection fills one vector per layer, so both lists are sized for the fixture's two
    // layers beforehand. The values are needed for the call, but just the keys are returned.
    std::vector<std::vector<float>> k(2), v(2);
    EXPECT_EQ(ms::project_cross_kv_window(s, m, adapted.data(), T, k, v), VELORA_OK);
    return k;
}

TEST(MoonshineStreamingStream, LiveEqualsOffline) {
    const Fixture fx(wide_right(), 7);
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx), VELORA_OK);
    ASSERT_EQ(begin(lib), VELORA_OK);
    // Sixty whole frames leave no tail to pad, so both paths see the same samples.
    const std::vector<float> pcm = mss_test::clip(320 * 60, 13); // a whole number of encoder frames
    // Feeds of 1000 samples are 3.125 frames long, so their borders fall inside frames, and the
    // last feed brings the remaining 200.
    for (size_t at = 0; at < pcm.size(); at += 1000)
        ASSERT_EQ(feed(lib, pcm, at, std::min<size_t>(1000, pcm.size() - at)), VELORA_OK);
    ASSERT_EQ(velora_stream_finalize(lib.session, nullptr), VELORA_OK);
    const std::string live = velora_full_text(lib.session);
    // Text and keys are copied out before the offline run, which uses the same session.
    const std::vector<std::vector<float>> live_k = state(lib).cross_k_windows;

    velora_run_params rp;
    velora_run_params_init(&rp);
    const velora_status st = velora_run(lib.session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    // Random weights may not produce an end token in time. The two statuses for a decode cut short
    // are accepted, as both keep the text.
    EXPECT_TRUE(st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION) << st;
    EXPECT_FALSE(live.empty());
    EXPECT_EQ(live, std::string(velora_full_text(lib.session)));

    const auto &m = *static_cast<const ms::MoonshineStreamingModel *>(lib.session->model);
    const std::vector<std::vector<float>> offline = offline_cross_keys(state(lib), m, pcm);
    // Equal layer counts are required first, because the loop indexes live_k by the offline count.
    ASSERT_EQ(live_k.size(), offline.size());
    for (size_t l = 0; l < offline.size(); ++l)
        EXPECT_LT(mss_test::max_abs_diff(live_k[l], offline[l]), 1e-4) << "layer " << l;
}

TEST(MoonshineStreamingStream, ModelWithoutWeightsIsRefused) {
    const Fixture fx(Profile::compact());
    mss_test::ModelPtr m;
    // A header-only model can still carry a session, so every hook has to check for weights
    // itself.
    ASSERT_EQ(mss_test::load_fixture(fx, {}, m, true), VELORA_OK);
    mss_test::SessionPtr s = mss_test::session(*m);
    // The samples are a valid pointer with a matching count, so the refusals cannot be blamed on
    // the input.
    const float x[4] = {};
    EXPECT_EQ(ms::stream_begin(s.get(), nullptr, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ms::stream_feed(s.get(), x, 4, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ms::stream_finalize(s.get(), nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ms::run(s.get(), x, 4, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // Reset returns no status; it must simply cope with a session on which no stream has begun.
    ms::stream_reset(s.get());
}

} // namespace
