// Loading sortformer models: the diarizer's roles and defaults, every refusal of the hyper-parameters
// and the catalog with its log line, the front-end values that change nothing, the "SFDR" record and
// the extension kinds the family accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "harness.h"
#include "records.h"
#include "support/batch_norm_fold.h"
#include "support/log_capture.h"

namespace {

using sortformer_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::SortformerFixture;
using velora_test::SortformerProfile;

// Reads the shared model instead of loading its own, so the values below are those of the unedited
// compact profile. The refusal table relies on the same numbers, for example the encoder width of
// 32.
TEST(SortformerLoad, CompactFixtureLoadsAsADiarizer) {
    const velora::sortformer::SortformerModel &m = sortformer_test::compact_model();
    EXPECT_EQ(m.arch, &velora::sortformer::arch);
    EXPECT_EQ(m.variant, "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_EQ(m.roles, static_cast<uint32_t>(VELORA_ROLE_DIARIZE));
    EXPECT_NE(m.features & 8u, 0u);
    // The family puts out speaker probabilities per frame and no text, so a null tokenizer is the
    // expected state after a successful load.
    EXPECT_EQ(m.tokenizer(), nullptr);
    EXPECT_EQ(velora::sortformer::k_diarize_ops.max_speakers(&m), 4);
    EXPECT_EQ(m.encoder.d_model, 32);
    EXPECT_TRUE(m.encoder.xscaling);
    EXPECT_TRUE(m.encoder.use_bias);
    EXPECT_EQ(m.encoder.att_context_left, -1);
    // An assert, because the loop below would pass without checking anything if the block list
    // were empty.
    ASSERT_EQ(m.encoder_weights.blocks.size(), 2u);
    // Scale and shift are the tensors the loader derives from the batch-norm statistics, while the
    // bias comes straight from the file and goes with use_bias being true.
    for (const auto &b : m.encoder_weights.blocks) {
        EXPECT_NE(b.bn_scale, nullptr);
        EXPECT_NE(b.bn_shift, nullptr);
        EXPECT_NE(b.ff2_linear2_b, nullptr);
    }
    EXPECT_EQ(m.weights.blocks.size(), 2u);
    EXPECT_NE(m.weights.spk_head_w, nullptr);
    EXPECT_TRUE(m.mel.has_value());
    // With rounding up, a last partial hop still counts as a mel frame: 161 samples at hop 160
    // give 2 frames, not 1. The row counts of the run tests build on this.
    EXPECT_TRUE(m.mel->config().ceil_frames);
    // One output frame spans hop 160 x subsampling 8 = 1280 samples, and 1280 / 16000 Hz is 80 ms.
    EXPECT_DOUBLE_EQ(m.hparams.frame_ms(), 80.0);
}

// Compares the folded tensors with the raw fixture values they come from. Block 1 is used, so a
// loader that read block 0's statistics for each block would be noticed as long as the two blocks
// hold different values.
TEST(SortformerLoad, BatchNormFoldsIntoScaleAndShift) {
    const velora::sortformer::SortformerModel &m = sortformer_test::compact_model();
    const SortformerFixture &fx = sortformer_test::compact_fixture();
    // One value per encoder channel, 32 as in d_model. Stopping here keeps a renamed or missing
    // fixture tensor from looking like a wrong fold.
    ASSERT_EQ(fx.values("enc.blocks.1.conv.bn.weight").size(), 32u);
    velora_test::expect_folded_batch_norm([&](const std::string &n) { return fx.values(n); }, "enc.blocks.1.conv.bn.",
                                          m.encoder_weights.blocks[1].bn_scale, m.encoder_weights.blocks[1].bn_shift);
}

// One row of the refusal table. The edit receives the whole options object, so it can set single
// fields such as shapes and omit_tensors, or replace the object with the result of with_key.
struct Refusal {
    const char *name;
    std::function<void(SortformerFixture::Options &)> edit;
    velora_status status;
    const char *line; // exact error line; NULL for a load that succeeds
};

// Wraps a metadata edit in otherwise default options. Assigning the result overwrites what the
// target held before, so a row that needs both a key edit and a changed tensor has to set the
// tensor after this call.
SortformerFixture::Options with_key(std::function<void(GgufFixture &)> f) {
    SortformerFixture::Options o;
    o.edit = std::move(f);
    return o;
}

// Each row breaks the compact fixture in one respect and expects the exact error line, numbers
// included. Where an edit violates two rules, the expected line also pins the order of the checks:
// hop 2560 exceeds the window of 400 and also breaks the frame_hop product, and the window rule
// has to answer first.
TEST(SortformerLoad, RefusalsNameTheirCause) {
    const std::vector<Refusal> cases = {
        {"post-norm flag false loads",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_bool("stt.sortformer.transformer.pre_ln", false); }); },
         VELORA_OK, nullptr},
        {"pre-norm transformer",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_bool("stt.sortformer.transformer.pre_ln", true); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"no transformer heads",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.transformer.n_heads", 0); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
        {"heads not dividing the width",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.transformer.n_heads", 7); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: tf_d_model 16 not divisible by tf_n_heads 7"},
        {"missing key", [](auto &o) { o.omit_keys = {"stt.sortformer.frame_hop"}; }, VELORA_ERR_GGUF_LOAD,
         "sortformer: missing KV stt.sortformer.frame_hop"},
        {"missing front-end key", [](auto &o) { o.omit_keys = {"stt.frontend.pre_emphasis"}; }, VELORA_ERR_GGUF_LOAD,
         "sortformer: missing KV stt.frontend.pre_emphasis"},
        {"speaker head of the single-speaker shape",
         [](auto &o) {
             // 16 is the transformer width of the compact profile. The loader wants 32 inputs for
             // the 4 speaker outputs, so a head as wide as one transformer row has to be turned
             // down.
             o.shapes["diar.spk_head.weight"] = {16, 4};
         },
         VELORA_ERR_GGUF_LOAD, "sortformer: tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"},
        {"missing head tensor", [](auto &o) { o.omit_tensors = {"tf.blocks.1.ff.out.bias"}; }, VELORA_ERR_GGUF_LOAD,
         "sortformer: missing tensor tf.blocks.1.ff.out.bias"},
        // The encoder tensors are checked like parakeet's: a short batch-norm statistic would be read
        // past its end by the fold.
        {"short batch-norm variance", [](auto &o) { o.shapes["enc.blocks.0.conv.bn.running_var"] = {16}; },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: tensor \"enc.blocks.0.conv.bn.running_var\" shape mismatch: expected ne[0]=32, got 16"},
        {"missing encoder bias", [](auto &o) { o.omit_tensors = {"enc.blocks.1.ff2.linear2.bias"}; },
         VELORA_ERR_GGUF_LOAD, "sortformer: missing conformer tensor enc.blocks.1.ff2.linear2.bias"},
        {"pre-encoder of the wrong width",
         [](auto &o) {
             // The second dimension stays at the encoder width of 32, which leaves ne[0], 176
             // against 160, as the only mismatch.
             o.shapes["enc.pre_encode.out.weight"] = {176, 32};
         },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=160, got 176"},
        // Front-end values the mel front end divides by or cannot run with.
        {"hop 0", [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 0); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: frontend dimensions must be positive"},
        {"window past the FFT",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.frontend.win_length", 600); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: frontend win_length (600) > n_fft (512)"},
        {"FFT not a power of two",
         [](auto &o) {
             // 400 lies between the powers 256 and 512. The window is set to the same length so
             // that win_length > n_fft is false and the load gets as far as the power-of-two rule.
             o = with_key([](GgufFixture &f) {
                 f.set_u32("stt.frontend.n_fft", 400);
                 f.set_u32("stt.frontend.win_length", 400);
             });
         },
         VELORA_ERR_GGUF_LOAD, "sortformer: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        {"negative dither",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_f32("stt.frontend.dither", -1.0f); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: frontend dither must be >= 0 (got -1.000000)"},
        {"unknown normalisation",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_str("stt.frontend.normalize", "bogus"); }); },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: unsupported frontend normalize \"bogus\" (only \"per_feature\" and \"none\" are implemented)"},
        // Encoder sizes the catalog divides by.
        {"no encoder heads",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.encoder.n_heads", 0); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: encoder hparams must be positive"},
        {"encoder heads not dividing the width",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.encoder.n_heads", 5); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: encoder d_model (32) not divisible by n_heads (5)"},
        {"subsampling other than 8",
         [](auto &o) {
             // Factor 4 also breaks the frame_hop product, since 160 x 4 = 640 and not 1280. The
             // expected line shows that the factor itself is checked first.
             o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.encoder.subsampling_factor", 4); });
         },
         VELORA_ERR_GGUF_LOAD, "sortformer: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"stream size past 32 bits",
         [](auto &o) {
             // 0x80000000 is 2147483648, one more than a signed 32-bit integer can hold. It fits
             // the unsigned key, so it has to be refused while being read and not turn into a
             // negative length.
             o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.stream.fifo_len", 0x80000000u); });
         },
         VELORA_ERR_GGUF_LOAD, "sortformer: KV stt.sortformer.stream.fifo_len = 2147483648 out of range"},
        // Values the graphs and the front end do not implement, that would stretch time or size an
        // allocation.
        {"output frames of another hop",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.frame_hop", 20480); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: frame_hop (20480) != hop_length (160) x subsampling_factor (8)"},
        {"hop that disagrees with the frame hop",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 15); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: frame_hop (1280) != hop_length (15) x subsampling_factor (8)"},
        {"hop above the window",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.frontend.hop_length", 2560); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: frontend hop_length (2560) > win_length (400)"},
        {"8 kHz audio",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.frontend.sample_rate", 8000); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
        {"huge FFT",
         [](auto &o) {
             // 1 << 24 is a power of two and the window equals the FFT, so both of those rules are
             // satisfied and only the upper bound of 8192 can refuse the file.
             o = with_key([](GgufFixture &f) {
                 f.set_u32("stt.frontend.n_fft", 1u << 24);
                 f.set_u32("stt.frontend.win_length", 1u << 24);
             });
         },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: frontend n_fft (16777216) or num_mels (80) too large (at most 8192 and 1024)"},
        {"hamming window",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_str("stt.frontend.window", "hamming"); }); },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"gelu transformer",
         [](auto &o) {
             // The activation is stored as a string in the file, and a name the graph has no
             // operation for must stop the load instead of falling back to relu.
             o = with_key([](GgufFixture &f) { f.set_str("stt.sortformer.transformer.activation", "gelu"); });
         },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: unsupported transformer activation \"gelu\" (only \"relu\" is implemented)"},
        {"layer-norm convolutions",
         [](auto &o) {
             // The encoder blocks take a scale and a shift folded from batch-norm statistics, so
             // another kind of normalisation cannot be run through them.
             o = with_key([](GgufFixture &f) { f.set_str("stt.sortformer.encoder.conv_norm_type", "layer_norm"); });
         },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: unsupported encoder conv_norm_type \"layer_norm\" (only \"batch_norm\" is implemented)"},
        {"even convolution kernel",
         [](auto &o) { o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.encoder.conv_kernel", 8); }); },
         VELORA_ERR_GGUF_LOAD, "sortformer: encoder conv_kernel (8) must be odd (symmetric convolution context)"},
        {"chunk past the stream bound",
         [](auto &o) {
             // 2147483647 is the largest signed 32-bit value, so it passes the range test that
             // refuses fifo_len above. The separate bound of 1000000 frames has to catch it.
             o = with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.stream.chunk_len", 2147483647u); });
         },
         VELORA_ERR_GGUF_LOAD,
         "sortformer: stt.sortformer.stream.chunk_len=2147483647 is too large (at most 1000000 frames)"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options for each row, so an edit from one case cannot carry over into the next.
        SortformerFixture::Options o;
        c.edit(o);
        // The capture has to exist before the load, because the refusal is logged during it.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(sortformer_test::load_fixture(sortformer_test::compact_fixture(), o, m), c.status);
        // Rows without a line are loads that succeed, so neither an error line nor an empty
        // pointer is expected of them.
        if (c.line != nullptr) {
            // When the expected line is absent, the last captured one is printed to show which
            // check answered instead. The empty test is needed because back() on an empty list is
            // undefined.
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << (log.lines().empty() ? "" : log.lines().back().text);
            // A refused load must hand out no partly built model.
            EXPECT_EQ(m, nullptr);
        }
    }
}

// The count is below 2147483647 and so fits a signed 32-bit integer, yet the fixture holds tensors
// for two blocks only. Just the status is compared, which leaves open which check refuses it.
TEST(SortformerLoad, TransformerLayerCountTheFileCannotHoldIsRefused) {
    SortformerFixture::Options o =
        with_key([](GgufFixture &f) { f.set_u32("stt.sortformer.transformer.n_layers", 2000000000u); });
    ModelPtr m;
    EXPECT_EQ(sortformer_test::load_fixture(sortformer_test::compact_fixture(), o, m), VELORA_ERR_GGUF_LOAD);
}

// Width 192 over 8 heads gives 24 per head, so the divisibility rule from the table is met at a
// size other than the compact one.
TEST(SortformerLoad, WideTransformerWithEightHeadsLoads) {
    SortformerProfile p = SortformerProfile::compact();
    p.tf_d_model = 192;
    p.tf_heads = 8;
    ModelPtr m;
    // Only the header is loaded, so the test covers the hyper-parameter checks and not the
    // weights. The temporary fixture lives until the end of the full expression, long enough for
    // the call that borrows it.
    EXPECT_EQ(sortformer_test::load_fixture(SortformerFixture(p), {}, m, true), VELORA_OK);
}

// Loads a second model that differs from the shared one only in window name and dither, then runs
// the same samples through both front ends.
TEST(SortformerLoad, WindowNameAndDitherChangeNoFeature) {
    ModelPtr m;
    ASSERT_EQ(sortformer_test::load_fixture(sortformer_test::compact_fixture(), with_key([](GgufFixture &f) {
                                                f.set_str("stt.frontend.window", "hann_periodic");
                                                f.set_f32("stt.frontend.dither", 1e-5f);
                                            }),
                                            m),
              VELORA_OK);
    const std::vector<float> pcm = sortformer_test::speech_like(0.5);
    std::vector<float> a, b;
    int32_t na = 0, fa = 0, nb = 0, fb = 0;
    // compute returns 0 on success; the assert keeps two failed calls with empty outputs from
    // comparing as equal.
    ASSERT_EQ(m->mel->compute(pcm.data(), pcm.size(), a, na, fa), 0);
    ASSERT_EQ(sortformer_test::compact_model().mel->compute(pcm.data(), pcm.size(), b, nb, fb), 0);
    EXPECT_EQ(fa, 50); // ceil(8000 / 160)
    // The comparison is exact on purpose. Dither noise of 1e-5 could hide under a tolerance, but
    // it would change at least some bits here.
    EXPECT_EQ(a, b);
}

TEST(SortformerExt, RecordIsTwentyFourBytesOfDefaults) {
    // A null record has to be tolerated; the call would crash the test otherwise.
    velora_sortformer_diarize_ext_init(nullptr);
    velora_sortformer_diarize_ext e;
    // Filling the record with a non-zero pattern first makes a field that init forgets visible. On
    // a zeroed stack the checks for 0 below could pass by luck.
    std::memset(&e, 0xAB, sizeof e);
    velora_sortformer_diarize_ext_init(&e);
    EXPECT_EQ(sizeof e, 24u);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(e.kind, velora::ext_kind("SFDR"));
    // Besides the numeric value, the bytes in memory must spell the tag in reading order, which
    // ties the packing to the byte order of the machine.
    EXPECT_EQ(std::memcmp(&e.kind, "SFDR", 4), 0);
    EXPECT_EQ(e.preset, 0u);
    // Looking at an object through unsigned char is allowed for any type, so bytes outside the
    // named fields can be read too. They would still hold 0xAB if init assigned the fields one by
    // one.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&e);
    for (size_t i = 12; i < 16; ++i)
        EXPECT_EQ(bytes[i], 0) << i; // padding cleared too
}

// Each refused call differs from the accepted one in a single argument: the slot twice, then the
// kind, then the model. A failure therefore points at the condition that was dropped.
TEST(SortformerExt, AcceptsOnlyItsKindInTheDiarizeSlot) {
    const velora_model *m = &sortformer_test::compact_model();
    const uint32_t sfdr = velora::ext_kind("SFDR");
    EXPECT_TRUE(velora::sortformer::arch.accepts_ext_kind(m, VELORA_EXT_SLOT_DIARIZE, sfdr));
    EXPECT_FALSE(velora::sortformer::arch.accepts_ext_kind(m, VELORA_EXT_SLOT_RUN, sfdr));
    EXPECT_FALSE(velora::sortformer::arch.accepts_ext_kind(m, VELORA_EXT_SLOT_STREAM, sfdr));
    EXPECT_FALSE(velora::sortformer::arch.accepts_ext_kind(m, VELORA_EXT_SLOT_DIARIZE, velora::ext_kind("N3DD")));
    EXPECT_FALSE(velora::sortformer::arch.accepts_ext_kind(nullptr, VELORA_EXT_SLOT_DIARIZE, sfdr));
}

} // namespace
