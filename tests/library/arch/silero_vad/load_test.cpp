// Loading silero_vad GGUF models: the hyper-parameter refusals with their lines, the size cap on
// the derived dense weights, the tensor catalogue, the derived weights and the CPU default.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"
#include "support/tensor_io.h"

namespace {

using silero_test::ModelPtr;
using velora::silero_vad::Model;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::SileroFixture;
using velora_test::SileroProfile;

std::vector<float> get(const ggml_tensor *t) { return velora_test::get_f32(t); }

// The sizes follow from each other: 256 / 2 + 1 = 129 bins, padded to 136; 64 context + 512 frame
// samples = 576; 64 reflected samples more = 640; and (640 - 256) / 128 + 1 = 4 STFT frames.
TEST(SileroLoad, StandardGeometryDerivesItsSizes) {
    const Model &m = silero_test::standard_model();
    const auto &hp = m.hparams;
    EXPECT_EQ(hp.n_bins, 129);
    EXPECT_EQ(hp.n_bins_padded, 136);
    EXPECT_EQ(hp.window_samples, 576);
    EXPECT_EQ(hp.padded_samples, 640);
    EXPECT_EQ(hp.stft_frames, 4);
    // Each layer turns t steps into (t - 1) / stride + 1, so 4 steps at stride 2 become 2, and 2
    // steps at stride 2 become 1. The LSTM needs that single last step.
    const int32_t steps[] = {4, 2, 1, 1};
    // Inputs, then outputs, each a channel count times a step count: layer 0 reads 136 * 4 = 544
    // and writes 128 * 4 = 512, and layer 1 writes 64 * 2 = 128. Each layer's outputs must equal
    // the next one's inputs.
    const int64_t dense[4][2] = {{544, 512}, {512, 128}, {128, 64}, {64, 128}};
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(hp.encoder_steps[n], steps[n]);
        EXPECT_EQ(m.weights.enc_dense_weight[n]->ne[0], dense[n][0]);
        EXPECT_EQ(m.weights.enc_dense_weight[n]->ne[1], dense[n][1]);
        EXPECT_EQ(m.weights.enc_dense_bias[n]->ne[0], dense[n][1]);
    }
    EXPECT_EQ(m.weights.stft_basis_padded->ne[0], 256);
    // 272 rows are two halves of 136, the real and the imaginary part.
    EXPECT_EQ(m.weights.stft_basis_padded->ne[1], 272);
    EXPECT_EQ(m.variant, "fixture-silero");
    EXPECT_EQ(m.roles, 8u);
    EXPECT_NE(m.features & 8u, 0u);
    EXPECT_EQ(m.backend_name, "CPU");
    EXPECT_EQ(velora::silero_vad::k_vad_ops.frame_samples(&m), 512);
    EXPECT_EQ(velora::silero_vad::k_vad_ops.lookahead_frames, nullptr);
}

// The dense matrices are the convolutions themselves: element by element against the kernels,
// padding bins and out-of-range taps zero.
TEST(SileroLoad, DenseWeightsSpellOutTheConvolutions) {
    const Model &m = silero_test::standard_model();
    const SileroFixture &fx = silero_test::standard_fixture();
    const auto &hp = m.hparams;
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const std::vector<float> dense = get(m.weights.enc_dense_weight[n]);
        const std::vector<float> &kernel = fx.values("enc." + std::to_string(n) + ".conv.weight");
        const int64_t cin = hp.encoder_channels[n], cout = hp.encoder_channels[n + 1];
        // Layer 0 reads the padded spectrum, so its matrix has 136 columns per step where the
        // kernel has only 129 input channels. The later layers have no padding columns and read
        // the steps of the layer before.
        const int64_t cin_cols = n == 0 ? hp.n_bins_padded : cin,
                      t_in = n == 0 ? hp.stft_frames : hp.encoder_steps[n - 1];
        const int64_t cols = cin_cols * t_in;
        size_t mismatches = 0;
        for (int64_t t = 0; t < hp.encoder_steps[n]; ++t)
            for (int64_t o = 0; o < cout; ++o)
                for (int64_t s = 0; s < t_in; ++s)
                    for (int64_t c = 0; c < cin_cols; ++c) {
                        // The kernel tap that links input step s to output step t, with one step
                        // of padding on the left. At stride 2, output step 1 reads s = 1, 2 and 3
                        // as taps 0, 1 and 2; s = 0 gives -1 and must be zero in the matrix.
                        const int64_t k = s - t * hp.encoder_strides[n] + 1;
                        const float want = (k >= 0 && k < 3 && c < cin) ? kernel[(o * cin + c) * 3 + k] : 0.0f;
                        // Rows and columns are both time-major, all channels of a step together.
                        // Mismatches are counted, not reported one by one, because layer 0 alone
                        // has 544 * 512 elements.
                        if (dense[(t * cout + o) * cols + s * cin_cols + c] != want) ++mismatches;
                    }
        EXPECT_EQ(mismatches, 0u);
        const std::vector<float> bias = get(m.weights.enc_dense_bias[n]);
        const std::vector<float> &b = fx.values("enc." + std::to_string(n) + ".conv.bias");
        // A convolution has one bias per output channel, so the dense bias repeats it for each
        // output step.
        for (int64_t t = 0; t < hp.encoder_steps[n]; ++t)
            for (int64_t o = 0; o < cout; ++o)
                ASSERT_EQ(bias[t * cout + o], b[o]);
    }
    // Basis halves padded to 136 rows each; recurrent weights transposed; biases summed.
    const std::vector<float> padded = get(m.weights.stft_basis_padded);
    const std::vector<float> &basis = fx.values("frontend.stft_basis");
    for (int b = 0; b < 136; ++b)
        for (int i = 0; i < 256; i += 17) {
            // The imaginary half starts at row 136 in the padded basis but at row 129 in the
            // file's tensor. Rows 129 to 135 of each padded half are zero.
            ASSERT_EQ(padded[b * 256 + i], b < 129 ? basis[b * 256 + i] : 0.0f);
            ASSERT_EQ(padded[(136 + b) * 256 + i], b < 129 ? basis[(129 + b) * 256 + i] : 0.0f);
        }
    const std::vector<float> &w_hh = fx.values("lstm.weight_hh");
    // Row k of the transposed matrix holds what hidden unit k adds to all 512 gate inputs. The
    // strides 5 and 7 take a sample of the elements, enough to tell the matrix from its
    // untransposed form.
    for (int k = 0; k < 128; k += 5)
        for (int j = 0; j < 512; j += 7)
            ASSERT_EQ(m.w_hh_t[k * 512 + j], w_hh[j * 128 + k]);
    const std::vector<float> bias = get(m.weights.lstm_bias);
    // Compared exactly: the loader's sum has to be the plain float sum of the two biases.
    for (int j = 0; j < 512; ++j)
        ASSERT_EQ(bias[j], fx.values("lstm.bias_ih")[j] + fx.values("lstm.bias_hh")[j]);
    EXPECT_EQ(m.head_weight_host, fx.values("head.weight"));
    EXPECT_EQ(m.head_bias_value, fx.values("head.bias")[0]);
}

TEST(SileroLoad, DefaultVariant) {
    SileroFixture::Options o;
    // Without the key the loader has to supply the variant name itself.
    o.omit_keys = {"stt.variant"};
    ModelPtr m;
    ASSERT_EQ(silero_test::load_fixture(silero_test::tiny_fixture(), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "silero-vad-v6.2");
}

// One header edit and the log line it must produce.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    std::string line;
};

std::string invalid(const std::string &why) { return "silero_vad: invalid hparams: " + why; }

// Every case edits the tiny fixture's header and loads metadata only, so the refusal has to come
// from the header values and not from tensors that no longer fit them. Some limits show only in
// the values: 4098 is even, and 4104 is 513 * 8, yet both are refused because they lie above the
// upper limit. The matching accepted bound for the hidden size, 4096, is in
// BoundaryValuesAccepted.
TEST(SileroLoad, HeaderRefusals) {
    const std::string nfft = invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    const std::vector<Refusal> cases = {
        {"rate 8000", [](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         invalid("stt.frontend.sample_rate must be 16000")},
        {"n_fft 255", [](GgufFixture &f) { f.set_u32("stt.frontend.n_fft", 255); }, nfft},
        {"n_fft 4098", [](GgufFixture &f) { f.set_u32("stt.frontend.n_fft", 4098); }, nfft},
        {"hop above n_fft", [](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 33); }, nfft},
        {"context above frame", [](GgufFixture &f) { f.set_u32("stt.silero_vad.context_samples", 65); },
         invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples")},
        {"frame 16001", [](GgufFixture &f) { f.set_u32("stt.vad.frame_samples", 16001); },
         invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples")},
        {"reflect pad = window", [](GgufFixture &f) { f.set_u32("stt.silero_vad.reflect_pad", 72); },
         invalid("reflect_pad must be in [0, context + frame)")},
        {"hidden 100", [](GgufFixture &f) { f.set_u32("stt.silero_vad.lstm_hidden", 100); },
         invalid("lstm_hidden must be a positive multiple of 8")},
        {"hidden 4104", [](GgufFixture &f) { f.set_u32("stt.silero_vad.lstm_hidden", 4104); },
         invalid("lstm_hidden must be a positive multiple of 8")},
        {"channels[0]",
         [](GgufFixture &f) {
             // An n_fft of 32 needs 32 / 2 + 1 = 17 input channels; 16 breaks that while the other
             // entries stay valid.
             f.set_i32_array("stt.silero_vad.encoder_channels", {16, 16, 8, 8, 16});
         },
         invalid("encoder_channels[0] must equal n_fft / 2 + 1")},
        {"channel 0",
         [](GgufFixture &f) {
             f.set_i32_array("stt.silero_vad.encoder_channels", {17, 16, 0, 8, 16});
         },
         invalid("encoder channels and strides must be positive")},
        {"stride 0",
         [](GgufFixture &f) {
             f.set_i32_array("stt.silero_vad.encoder_strides", {1, 0, 2, 1});
         },
         invalid("encoder channels and strides must be positive")},
        {"no time reduction",
         [](GgufFixture &f) {
             // With all strides at 1 no layer shortens the sequence, so the STFT steps reach the
             // end of the encoder unreduced.
             f.set_i32_array("stt.silero_vad.encoder_strides", {1, 1, 1, 1});
         },
         invalid("the encoder must end on a single time step")},
        {"channels of 4",
         [](GgufFixture &f) {
             f.set_i32_array("stt.silero_vad.encoder_channels", {17, 16, 8, 8});
         },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"channels as u32",
         [](GgufFixture &f) {
             // The values are the right ones and only the element type differs, so the type itself
             // must be checked.
             f.set_u32_array("stt.silero_vad.encoder_channels", {17, 16, 8, 8, 16});
         },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"strides missing", [](GgufFixture &f) { f.set_str("stt.silero_vad.encoder_strides", "x"); },
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"hop as i32", [](GgufFixture &f) { f.set_i32("stt.frontend.hop_length", 16); },
         "silero_vad: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        // Channels in the thousands times thousands of steps: 32-bit products would wrap; the
        // 64-bit sizes are capped at 2^26 elements per dense matrix.
        {"dense size cap",
         [](GgufFixture &f) {
             f.set_u32("stt.vad.frame_samples", 16000);
             f.set_u32("stt.silero_vad.context_samples", 0);
             f.set_u32("stt.silero_vad.reflect_pad", 0);
             f.set_u32("stt.frontend.hop_length", 1);
             f.set_i32_array("stt.silero_vad.encoder_channels", {17, 4096, 4096, 4096, 16});
             // With n_fft 32 and hop 1 there are (16000 - 32) / 1 + 1 = 15969 STFT steps. The
             // strides of 4096 cut them to 4 and then to 1, so the single-step rule holds and only
             // the size can refuse. Layer 0 alone would have 4096 * 15969 outputs, about 65
             // million, each with at least 17 * 15969 inputs.
             f.set_i32_array("stt.silero_vad.encoder_strides", {1, 4096, 4096, 1});
         },
         invalid("derived dense encoder weights exceed 67108864 elements")},
    };
    for (const Refusal &c : cases) {
        SileroFixture::Options o;
        o.edit = c.edit;
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return silero_test::load_fixture(silero_test::tiny_fixture(), o, m, true); },
            c.line);
    }
}

// The accepted side of the limits in HeaderRefusals. Metadata only again, since the fixture's
// tensors do not have the shapes that a hidden size of 4096 calls for.
TEST(SileroLoad, BoundaryValuesAccepted) {
    const std::vector<std::pair<const char *, std::function<void(GgufFixture &)>>> cases = {
        {"context = frame",
         [](GgufFixture &f) {
             // Context and frame may be equal; 36 + 36 keeps the window at 72 samples.
             f.set_u32("stt.vad.frame_samples", 36);
             f.set_u32("stt.silero_vad.context_samples", 36);
         }},
        {"reflect pad 0 with a long window", [](GgufFixture &f) { f.set_u32("stt.silero_vad.reflect_pad", 0); }},
        {"hidden 4096", [](GgufFixture &f) { f.set_u32("stt.silero_vad.lstm_hidden", 4096); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        SileroFixture::Options o;
        o.edit = c.second;
        ModelPtr m;
        EXPECT_EQ(silero_test::load_fixture(silero_test::tiny_fixture(), o, m, true), VELORA_OK);
    }
}

// These load in full, not metadata only, because the refusals concern the tensors. The header
// stays valid in each case, and only a fragment of the log line is compared.
TEST(SileroLoad, TensorRefusals) {
    struct Case {
        const char *what;
        SileroFixture::Options o;
        std::string fragment;
    };
    std::vector<Case> cases(3);
    cases[0] = {"missing head bias", {}, "silero_vad: missing tensor \"head.bias\""};
    cases[0].o.omit_tensors = {"head.bias"};
    cases[1] = {"transposed kernel", {}, "silero_vad: tensor \"enc.1.conv.weight\" shape mismatch"};
    // The same number of elements as the right shape {3, 16, 8}, so comparing element counts would
    // not catch it.
    cases[1].o.shapes["enc.1.conv.weight"] = {16, 8, 3};
    cases[2] = {"short basis", {}, "silero_vad: tensor \"frontend.stft_basis\" shape mismatch"};
    // Only 17 rows, where the real and imaginary halves together need 34.
    cases[2].o.shapes["frontend.stft_basis"] = {32, 17};
    for (const Case &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return silero_test::load_fixture(silero_test::tiny_fixture(), c.o, m); },
            c.fragment, velora_test::LineMatch::fragment);
    }
}

TEST(SileroLoad, RegisteredWithTheVadTableOnly) {
    const velora::Arch *a = velora::find_arch("silero_vad");
    // Fatal, because the checks below dereference the entry.
    ASSERT_NE(a, nullptr);
    // The table must count as complete although its entries for the other tasks are null.
    EXPECT_TRUE(velora::arch_table_is_complete(*a));
    EXPECT_EQ(a->vad_ops, &velora::silero_vad::k_vad_ops);
    EXPECT_EQ(a->init_context, nullptr);
    EXPECT_EQ(a->run, nullptr);
    EXPECT_EQ(a->diarize_ops, nullptr);
    EXPECT_EQ(a->turn_ops, nullptr);
    EXPECT_NE(a->legacy_layout, nullptr);
}

} // namespace
