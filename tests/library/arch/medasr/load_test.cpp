// The medasr model file: the key checks and their messages, the figures derived from the geometry,
// the filter-bank transpose, the batch-norm fold and the loads that must not share it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "arch/medasr/hparams.h"
#include "arch/medasr/medasr_model.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"
#include "support/tensor_io.h"

namespace {

using velora_test::MedAsrFixture;
using velora_test::MedAsrProfile;

using KeyCase = velora_test::U32KeyRefusal;

// Each row changes one key and leaves the rest of the fixture valid, so the message also quotes
// the untouched partner, such as stride=2 beside n_layers=3. With 6 heads, 32 % 6 leaves 2. Zero
// heads has its own row because a remainder by zero is undefined, so the refusal must come before
// the division. The vocabulary of 35 allows blank ids 0 to 34. The rows with -1 expect the
// missing-key message.
TEST(MedAsrLoad, RefusesBadKeysWithTheirMessages) {
    const std::string e = "stt.medasr.encoder.";
    const KeyCase cases[] = {
        {"three subsampling layers", "stt.medasr.encoder.sub_n_layers", 3,
         "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
        {"stride 3", "stt.medasr.encoder.sub_stride", 3,
         "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
        {"heads not dividing", "stt.medasr.encoder.n_heads", 6,
         "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=6)"},
        {"no heads", "stt.medasr.encoder.n_heads", 0, "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=0)"},
        {"mel bins against mels", "stt.medasr.encoder.num_mel_bins", 24,
         "medasr: stt.medasr.encoder.num_mel_bins=24 differs from stt.frontend.num_mels=32"},
        {"blank past the classes", "stt.medasr.ctc.blank_id", 99,
         "medasr: stt.medasr.ctc.blank_id (99) is outside the vocabulary (vocab_size 35)"},
        {"missing key", "stt.medasr.encoder.rope_theta", -1,
         "medasr: required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
        {"missing front-end key", "stt.frontend.mel_upper_hz", -1,
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"missing pad mode", "stt.frontend.pad_mode", -1,
         "medasr: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
    };
    const MedAsrFixture fx(MedAsrProfile::tiny());
    velora_test::expect_u32_key_refusals<medasr_test::ModelPtr, MedAsrFixture::Options>(
        cases, [&](const MedAsrFixture::Options &o, medasr_test::ModelPtr &m) {
            // Header only: the refusals have to come from the keys, before any weights are loaded.
            return medasr_test::load_fixture(fx, o, m, true);
        });
}

TEST(MedAsrLoad, RefusesAnotherRopeType) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    MedAsrFixture::Options o;
    // The fixture's own rope_type is left out and the edit writes the unsupported one, so the key
    // stands in the file once.
    o.omit_keys.insert("stt.medasr.encoder.rope_type");
    o.edit = [](velora_test::GgufFixture &f) { f.set_str("stt.medasr.encoder.rope_type", "yarn"); };
    velora_test::LogCapture log;
    medasr_test::ModelPtr m;
    EXPECT_EQ(medasr_test::load_fixture(fx, o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "medasr: unsupported rope_type=yarn (expected default)"));
}

TEST(MedAsrLoad, FramesAndAudioLimitFromTheGeometry) {
    velora::medasr::MedAsrHParams hp;
    hp.fe.hop_length = 160;
    hp.fe.sample_rate = 16000;
    hp.sub_stride = 2;
    hp.sub_n_layers = 2;
    hp.max_pos_emb = 4096;
    // A hop of 160 samples at 16 kHz is 10 ms, and two layers of stride 2 make one encoder frame
    // of 4 hops, 40 ms. The audio limit is that times the positions: 4096 * 40 = 163840 ms.
    EXPECT_EQ(velora::medasr::medasr_ms_per_encoder_frame(hp), 40);
    EXPECT_EQ(velora::medasr::medasr_max_audio_ms(hp), 163840);
    hp.sub_kernel = 3;
    // One layer gives (n - kernel) / 2 + 1 frames without padding: 100 becomes 97 / 2 + 1 = 49,
    // and the second layer turns 49 into 46 / 2 + 1 = 24.
    EXPECT_EQ(velora::medasr::subsampled_frames(hp, 100), 49);
    EXPECT_EQ(velora::medasr::encoder_frames(hp, 100), 24);
    // 7 is the shortest input with an encoder frame: 7 gives 3, then 1. An input of 6 gives 2,
    // fewer than the kernel of 3, and the result must be 0 rather than a rounded or negative
    // count.
    EXPECT_EQ(velora::medasr::encoder_frames(hp, 7), 1);
    EXPECT_EQ(velora::medasr::encoder_frames(hp, 6), 0);
    // Zero positions give a limit of 0, and a zero hop gives a frame length of 0 instead of an
    // error.
    hp.max_pos_emb = 0;
    EXPECT_EQ(velora::medasr::medasr_max_audio_ms(hp), 0);
    hp.fe.hop_length = 0;
    EXPECT_EQ(velora::medasr::medasr_ms_per_encoder_frame(hp), 0);
}

TEST(MedAsrLoad, HeaderPublishesCapabilities) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    medasr_test::ModelPtr m;
    ASSERT_EQ(medasr_test::load_fixture(fx, {}, m, true), VELORA_OK);
    // The limit is already set after the header alone, without the weights: 40 ms per encoder
    // frame times 4096 positions.
    EXPECT_EQ(m->caps.max_audio_ms, 40 * 4096);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_FALSE(m->caps.streaming);
    // The mask looks at this one bit, so other feature bits may change without failing the test.
    EXPECT_EQ(m->features & 0x08u, 0x08u);
    EXPECT_EQ(m->variant, "medasr-fixture");
}

// The file stores the bank frequency-bin-major; the front end wants one row per mel band.
TEST(MedAsrLoad, FilterBankIsTransposedToMelRows) {
    velora::medasr::MedAsrHParams hp;
    hp.fe.num_mels = 2;
    hp.fe.n_fft = 4; // 3 bins
    hp.fe.win_length = 4;
    hp.fe.hop_length = 2;
    hp.fe.sample_rate = 16000;
    const std::vector<float> bin_major = {1, 2, 3, 4, 5, 6}; // bin 0: mels (1, 2), bin 1: (3, 4), ...
    const velora::MelConfig c = velora::medasr::medasr_mel_config(hp, {1, 1, 1, 1}, bin_major);
    // Mel row m takes every second value starting at m: 1, 3, 5 for mel 0 and 2, 4, 6 for mel 1.
    // Unequal mel and bin counts, 2 and 3, make a skipped transpose visible.
    EXPECT_EQ(c.filterbank, (std::vector<float>{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(c.pad_mode, "none");
    EXPECT_EQ(c.normalize, "none");
    EXPECT_EQ(c.pre_emphasis, 0.0f);
}

std::vector<float> read_back(const ggml_tensor *t) { return velora_test::get_f32(t); }

// A channel with running_var 0, weight 2, mean 1 and bias 0 folds to scale 2 / sqrt(1e-5) and shift
// -scale; the fold is each model's own, also when two models load at once.
TEST(MedAsrLoad, BatchNormFoldIsPerLoad) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    const int h = fx.profile().hidden;
    // Starts from the fixture's own values for all four tensors so that they keep their full
    // length, then sets channel 0 alone. A variance of 0 leaves only the epsilon of 1e-5 under the
    // root, which makes the expected scale exact to write down.
    auto with_channel0 = [&](float weight, float mean) {
        MedAsrFixture::Options o;
        for (const char *s : {"weight", "bias", "running_mean", "running_var"}) {
            std::vector<float> v = fx.values(std::string("enc.blocks.1.conv_bn.") + s);
            o.values[std::string("enc.blocks.1.conv_bn.") + s] = v;
        }
        o.values["enc.blocks.1.conv_bn.weight"][0] = weight;
        o.values["enc.blocks.1.conv_bn.bias"][0] = 0.0f;
        o.values["enc.blocks.1.conv_bn.running_mean"][0] = mean;
        o.values["enc.blocks.1.conv_bn.running_var"][0] = 0.0f;
        return o;
    };
    // The two files differ only in channel 0 of block 1, so a fold shared between the models would
    // give one of them the other's numbers.
    const MedAsrFixture::Options a = with_channel0(2.0f, 1.0f), b = with_channel0(3.0f, -2.0f);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "one after the other" : "at once");
        medasr_test::ModelPtr ma, mb;
        // The statuses start as errors, so a load that never assigned its result can't pass the
        // checks below.
        velora_status sa = VELORA_ERR_INVALID_ARGUMENT, sb = VELORA_ERR_INVALID_ARGUMENT;
        if (round == 0) {
            sa = medasr_test::load_fixture(fx, a, ma);
            sb = medasr_test::load_fixture(fx, b, mb);
        } else {
            // The thread writes only sa and ma, and this thread only sb and mb. The join has to
            // come before sa and ma are read.
            std::thread t([&] { sa = medasr_test::load_fixture(fx, a, ma); });
            sb = medasr_test::load_fixture(fx, b, mb);
            t.join();
        }
        ASSERT_EQ(sa, VELORA_OK);
        ASSERT_EQ(sb, VELORA_OK);
        // The scale is weight / sqrt(var + 1e-5), about 632.5 for a and 948.7 for b. The shift is
        // bias - mean * scale: -632.5 for a with mean 1, and +1897.4 for b with mean -2. The
        // tolerances are multiplied by the scale because single-precision error grows with the
        // value.
        const float scale_a = 2.0f / std::sqrt(1e-5f), scale_b = 3.0f / std::sqrt(1e-5f);
        const std::vector<float> sca = read_back(ma->weights.blocks[1].bn_scale);
        const std::vector<float> sha = read_back(ma->weights.blocks[1].bn_shift);
        const std::vector<float> scb = read_back(mb->weights.blocks[1].bn_scale);
        const std::vector<float> shb = read_back(mb->weights.blocks[1].bn_shift);
        ASSERT_EQ(sca.size(), static_cast<size_t>(h));
        EXPECT_NEAR(sca[0], scale_a, scale_a * 1e-6f);
        EXPECT_NEAR(sha[0], -scale_a, scale_a * 1e-6f);
        EXPECT_NEAR(scb[0], scale_b, scale_b * 1e-6f);
        EXPECT_NEAR(shb[0], 2.0f * scale_b, scale_b * 1e-6f);
        // Block 0 of both files is the same seeded statistics.
        EXPECT_EQ(read_back(ma->weights.blocks[0].bn_scale), read_back(mb->weights.blocks[0].bn_scale));
    }
}

// These loads run the weight hook as well, since a missing tensor must be reported even when every
// key is valid. The three names cover a batch-norm statistic, the CTC projection and the front
// end.
TEST(MedAsrLoad, RefusesAMissingOrMisshapenTensor) {
    const MedAsrFixture fx(MedAsrProfile::tiny());
    for (const char *name : {"enc.blocks.1.conv_bn.running_var", "ctc.proj.bias", "frontend.mel_filterbank"}) {
        SCOPED_TRACE(name);
        MedAsrFixture::Options o;
        o.omit_tensors.insert(name);
        medasr_test::ModelPtr m;
        EXPECT_EQ(medasr_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
    }
    MedAsrFixture::Options o;
    // Both orders hold 257 * 32 = 8224 values, so a check of the element count alone would accept
    // this file and read the bank scrambled.
    o.shapes["frontend.mel_filterbank"] = {257, 32}; // mel-major: the wrong layout
    medasr_test::ModelPtr m;
    EXPECT_EQ(medasr_test::load_fixture(fx, o, m), VELORA_ERR_GGUF_LOAD);
}

} // namespace
