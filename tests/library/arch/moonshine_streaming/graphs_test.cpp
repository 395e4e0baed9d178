// The graphs against a double-precision host model of the same arithmetic, the frame and window
// arithmetic, and windowed encoding against single-shot encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/runners.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

namespace ms = velora::moonshine_streaming;
using mss_test::Fixture;
using mss_test::Profile;

// The expected counts follow from whole input frames of 80 samples, then two halvings that round
// up. For 720 samples that is 9 frames, then 5, then 3; for 321 it is 4, 2, 1, as the odd sample
// fills no frame. Negative counts give 0.
TEST(MoonshineStreamingFrames, EncoderFramesFromSampleCounts) {
    ms::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    const struct {
        int64_t samples;
        int32_t frames;
    } cases[] = {{0, 0}, {-5, 0}, {79, 0}, {80, 1}, {320, 1}, {321, 1}, {400, 2}, {640, 2}, {720, 3}, {16000, 50}};
    for (const auto &c : cases)
        EXPECT_EQ(ms::encoder_t_enc(hp, c.samples), c.frames) << c.samples << " samples";
}

TEST(MoonshineStreamingFrames, ContextsBudgetAndAudioLimit) {
    ms::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    hp.max_positions = 1500;
    // The list holds a left and a right width for each layer, here six pairs. A width counts the
    // frame itself, so it reaches one frame less, and the reaches add up over the layers. Left is
    // five times 15 plus 0; right is 3 + 3 + 3 + 8, where a width of 0 adds nothing.
    hp.sliding_windows = {16, 4, 16, 4, 16, 0, 16, 0, 16, 4, 1, 9};
    EXPECT_EQ(ms::left_context(hp), 15 * 5);
    EXPECT_EQ(ms::right_context(hp), 3 * 3 + 8);
    // An encoder frame covers 4 x 80 samples, 20 ms at 16 kHz, and 1500 of them make 30000 ms.
    EXPECT_EQ(ms::max_audio_ms(hp), 30000);
    // 6.5 tokens a second plus 24, replaced by the position count only once it reaches it.
    EXPECT_EQ(ms::token_budget(hp, 50), 30);
    // 1500 frames are 30 s, so 6.5 x 30 + 24 = 219. The call before it has 50 frames, one second,
    // where 30.5 is cut to 30.
    EXPECT_EQ(ms::token_budget(hp, 1500), 219);
    // The limits 219 and 220 sit on both sides of the switch, and the budget must be the same for
    // both.
    hp.max_positions = 219;
    EXPECT_EQ(ms::token_budget(hp, 1500), 219);
    hp.max_positions = 220;
    EXPECT_EQ(ms::token_budget(hp, 1500), 219);
    hp.frame_len = 4000; // 1 s input frames: P x 250 ms bounds the audio
    EXPECT_EQ(ms::max_audio_ms(hp), 220 * 250);
}

TEST(MoonshineStreamingFrames, SlidingWindowMasks) {
    const float X = -std::numeric_limits<float>::infinity();
    std::vector<float> m(16);
    // Widths of 1 and 1 leave each frame only itself, so the mask is 0 on the diagonal and minus
    // infinity elsewhere. Rows are the querying frames and columns the keys.
    ms::build_sliding_window_mask(4, 1, 1, m.data());
    for (int q = 0; q < 4; ++q)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(m[q * 4 + k], q == k ? 0.0f : X) << q << "," << k;
    std::vector<float> w(25);
    // With left 3 and right 2, frame 2 sees two frames back and one ahead, so only key 4 is closed
    // to it.
    ms::build_sliding_window_mask(5, 3, 2, w.data());
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(w[2 * 5 + k], (k >= 0 && k <= 3) ? 0.0f : X) << "frame 2 sees 0..3, key " << k;
    std::vector<float> untouched(4, 7.0f);
    // Zero frames must write nothing, which the filler value 7 makes visible.
    ms::build_sliding_window_mask(0, 3, 2, untouched.data());
    EXPECT_EQ(untouched[0], 7.0f);
}

TEST(MoonshineStreamingFrames, DumpedBlocks) {
    const struct {
        int n;
        // The expected sets fit five evenly spaced blocks, i x (n - 1) / 4 rounded, with halves
        // going to the even number: for 10 blocks 4.5 gives 4, for 12 blocks 5.5 gives 6. With 8
        // blocks every one is dumped.
        std::vector<int> dumped;
    } cases[] = {{10, {0, 2, 4, 7, 9}}, {12, {0, 3, 6, 8, 11}}, {8, {0, 1, 2, 3, 4, 5, 6, 7}}};
    for (const auto &c : cases) {
        std::vector<int> got;
        for (int i = 0; i < c.n; ++i)
            if (ms::dump_block_index(i, c.n)) got.push_back(i);
        EXPECT_EQ(got, c.dumped) << c.n << " blocks";
    }
}

TEST(MoonshineStreamingFrames, EncoderWindowFromEnvironment) {
    const struct {
        // Zero, text without leading digits and values above 1048576 fall back to 1024. Digits
        // followed by letters count as the number, and the upper limit itself is accepted.
        const char *value;
        int32_t window;
    } cases[] = {{"0", 1024}, {"2000000", 1024}, {"abc", 1024}, {"64", 64}, {"64frames", 64}, {"1048576", 1048576}};
    for (const auto &c : cases) {
        // The variable changes on every pass and the result follows it, so the function must read
        // the environment on each call and not keep the first value.
        velora_test::ScopedEnv env("VELORA_MOONSHINE_STREAMING_ENC_WINDOW", c.value);
        EXPECT_EQ(ms::encoder_window_frames(), c.window) << c.value;
    }
    EXPECT_EQ(ms::encoder_window_frames(), 1024);
}

struct MoonshineStreamingGraphs : ::testing::Test {
    void open(const Profile &p) {
        fx = std::make_unique<Fixture>(p);
        ASSERT_EQ(mss_test::load_fixture(*fx, {}, m), VELORA_OK);
        s = mss_test::session(*m);
        ASSERT_NE(s, nullptr);
    }
    // Members are destroyed in reverse order, so the session goes before the model it was made
    // from. Keep this order when adding members.
    std::unique_ptr<Fixture> fx;
    mss_test::ModelPtr m;
    mss_test::SessionPtr s;
};

TEST_F(MoonshineStreamingGraphs, EncoderAndAdapterMatchTheHostModel) {
    for (bool flash : {true, false}) {
        Profile p = Profile::compact();
        // Attention narrower than the model width catches code that mixes up the two sizes, which
        // equal widths would hide.
        p.enc_head_dim = 12; // A = 24 below D = 32
        p.dec_d_model = 48;  // the adapter projects
        p.dec_heads = 3;
        open(p);
        s->enc_flash = flash;
        // 3520 samples are 44 input frames, which the two stride-2 convolutions turn into 22 and
        // then 11.
        const std::vector<float> audio = mss_test::clip(80 * 4 * 11);
        std::vector<float> enc, adapted;
        int T = 0;
        ASSERT_EQ(ms::encode_window_to_host(*s, *m, audio.data(), static_cast<int>(audio.size()), false, enc, T),
                  VELORA_OK);
        ASSERT_EQ(T, 11);
        const mss_test::HostModel host(*fx);
        int host_T = 0;
        const std::vector<double> want = host.encode(audio, host_T);
        ASSERT_EQ(host_T, 11);
        EXPECT_LT(mss_test::max_abs_diff(enc, want), 2e-4) << "flash " << flash; // unit-scale values
        // The start of 7 makes the adapter read rows 7 to 17 of the position table, so an offset
        // that is ignored shows up.
        ASSERT_EQ(ms::apply_adapter_window(*s, *m, enc.data(), T, 7, false, adapted), VELORA_OK);
        // The host adapter works on the host's own encoder output, so this difference also carries
        // the encoder's error, and the limit is wider.
        EXPECT_LT(mss_test::max_abs_diff(adapted, host.adapt(want, T, 7)), 5e-4);
    }
}

TEST_F(MoonshineStreamingGraphs, AdapterWithoutProjectionKeepsTheWidthAndRefusesPastTheTable) {
    open(Profile::compact());
    // With zero frames the adapter's output is the position rows alone, which is why the
    // comparison below can ask for exact equality.
    std::vector<float> frames(32 * 10, 0.0f), out;
    ASSERT_EQ(ms::apply_adapter_window(*s, *m, frames.data(), 10, 5, false, out), VELORA_OK);
    ASSERT_EQ(out.size(), 320u);
    const std::vector<float> table = fx->values("adapter.pos_emb.weight");
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 32),
              std::vector<float>(table.begin() + 5 * 32, table.begin() + 6 * 32));
    velora_test::LogCapture log;
    // Frames 250 to 259 would need table rows past 255, the last of 256. The range in the message
    // has an exclusive end.
    EXPECT_EQ(ms::apply_adapter_window(*s, *m, frames.data(), 10, 250, false, out), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "moonshine_streaming adapter: frames [250, 260) exceed the 256-entry position table"));
}

TEST_F(MoonshineStreamingGraphs, EncoderRefusesBadSampleCounts) {
    open(Profile::compact());
    velora_test::LogCapture log;
    // The last field turns data allocation off, so the 16 MiB hold only tensor and graph records.
    ggml_init_params ip = {16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    EXPECT_EQ(ms::build_encoder_graph(ctx, m->weights, m->hparams, 79, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=79 → T_enc=0)"));
    // 170 is two frames of 80 and 10 samples over. The builder does not pad, so it refuses what
    // its caller left unpadded.
    EXPECT_EQ(ms::build_encoder_graph(ctx, m->weights, m->hparams, 170, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "moonshine_streaming encoder: n_samples=170 not a multiple of frame_len=80 "
                                          "(caller must right-pad before calling)"));
    EXPECT_EQ(ms::build_encoder_graph(ctx, m->weights, m->hparams, 0, true).graph, nullptr);
    ggml_free(ctx);
    std::vector<float> out;
    int T = 0;
    const std::vector<float> audio(170, 0.1f);
    // The same refusal, seen through the function that runs the graph, becomes a status instead of
    // a null graph.
    EXPECT_EQ(ms::encode_window_to_host(*s, *m, audio.data(), 170, false, out, T), VELORA_ERR_INVALID_ARGUMENT);
}

// Layers of one sliding window share one mask input: the encoder's compute buffer holds a [T, T]
// mask per window, not per layer, and the output still matches the host model.
TEST_F(MoonshineStreamingGraphs, LayersOfOneWindowShareTheirMask) {
    const int T = 400;
    const std::vector<float> audio = mss_test::clip(320 * T);
    size_t bytes[2] = {0, 0};
    for (int shared = 0; shared < 2; ++shared) {
        Profile p = Profile::compact();
        p.enc_layers = 3;
        // The second profile gives all three layers the pair 3, 2; the first gives each layer a
        // different pair and so needs three masks.
        p.windows = shared != 0 ? std::vector<int32_t>{3, 2, 3, 2, 3, 2} : std::vector<int32_t>{3, 2, 3, 0, 2, 2};
        open(p);
        // The function gives the lowest layer with the same pair: 0 for every layer when they
        // share, the layer itself when they do not.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ms::first_layer_of_window(m->hparams, i), shared != 0 ? 0 : i) << i;
        std::vector<float> enc;
        int got = 0;
        ASSERT_EQ(ms::encode_window_to_host(*s, *m, audio.data(), static_cast<int>(audio.size()), false, enc, got),
                  VELORA_OK);
        ASSERT_EQ(got, T);
        bytes[shared] = velora::graph_exec::compute_buffer_bytes(*s);
        int host_T = 0;
        EXPECT_LT(mss_test::max_abs_diff(enc, mss_test::HostModel(*fx).encode(audio, host_T)), 2e-4) << shared;
    }
    // Two masks of 400 x 400 floats are 1280000 bytes, the least by which the shared run must be
    // smaller.
    EXPECT_LE(bytes[1] + 2 * static_cast<size_t>(T) * T * sizeof(float), bytes[0]) << "two masks fewer";
    ggml_init_params ip = {16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // Uses the model of the last pass, the one with equal windows. The list has an entry for each
    // layer, and equal pointers show that the entries are one tensor.
    const ms::EncoderBuild g = ms::build_encoder_graph(ctx, m->weights, m->hparams, 320 * 8, true);
    ASSERT_EQ(g.masks.size(), 3u);
    EXPECT_EQ(g.masks[1], g.masks[0]);
    EXPECT_EQ(g.masks[2], g.masks[0]);
    ggml_free(ctx);
}

TEST_F(MoonshineStreamingGraphs, WindowedEncodingEqualsSingleShot) {
    open(Profile::compact()); // L = 4, R = 1: Lx = 8
    const int T = 40;
    // 13040 samples are 163 input frames, which give 82 and then 41 encoder frames, one more than
    // T.
    const std::vector<float> audio = mss_test::clip(320 * T + 80 * 3); // the last frame from a partial one
    std::vector<float> whole, windowed;
    int T1 = 0, T2 = 0;
    ASSERT_EQ(ms::encode_pcm_to_host(*s, *m, audio.data(), static_cast<int>(audio.size()), false, whole, T1),
              VELORA_OK);
    {
        // A window of 7 frames forces several windows, since 41 frames do not fit in one; the run
        // above uses the default of 1024 and needs no split.
        velora_test::ScopedEnv env("VELORA_MOONSHINE_STREAMING_ENC_WINDOW", "7");
        ASSERT_EQ(ms::encode_pcm_to_host(*s, *m, audio.data(), static_cast<int>(audio.size()), false, windowed, T2),
                  VELORA_OK);
    }
    ASSERT_EQ(T1, T + 1);
    ASSERT_EQ(T2, T1);
    // Not exact, because the windowed run does the same sums in graphs of other sizes and may
    // round differently.
    EXPECT_LT(mss_test::max_abs_diff(windowed, whole), 1e-4);
}

} // namespace
