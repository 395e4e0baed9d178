// Loading sava models: every metadata and tensor refusal with its message, the derived sizes, the
// published turn information and roles, and the CPU default.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "arch.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using sava_test::ModelPtr;
using velora_test::GgufFixture;
using velora_test::SavaFixture;
using velora_test::SavaProfile;

// One refusal: change alters the options of an otherwise loadable fixture, and message is what the
// log must show. The name identifies the case when it fails.
struct Case {
    const char *name;
    std::function<void(SavaFixture::Options &)> change;
    const char *message; // a fragment of the error line
};

// Builds complete options around one metadata edit, for tests that call load_fixture themselves
// instead of going through run_cases.
SavaFixture::Options edit(std::function<void(GgufFixture &)> e) {
    SavaFixture::Options o;
    o.edit = std::move(e);
    return o;
}

void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // Fresh options for each case, so one case's change cannot leak into the next and hide
        // which check refused the file.
        SavaFixture::Options o;
        c.change(o);
        // metadata_only keeps its default of false, so the same runner serves metadata cases and
        // tensor cases.
        velora_test::expect_load_refused<ModelPtr>(
            c.name, [&](ModelPtr &m) { return sava_test::load_fixture(sava_test::tiny_fixture(), o, m); }, c.message,
            velora_test::LineMatch::fragment);
    }
}

// Returns a change for a Case that writes the key as u32. Used on a key of another type, it makes
// a wrong-type case. It assigns o.edit, so it replaces an earlier edit rather than adding to it; a
// case that needs two keys changed must write both in one edit.
auto set_u32(const char *key, uint32_t v) {
    return [key, v](SavaFixture::Options &o) { o.edit = [key, v](GgufFixture &f) { f.set_u32(key, v); }; };
}

// Returns a change that leaves the key out of the written file. Both helpers keep the bare
// pointer, so the key must be a string literal or otherwise outlive the case.
auto omit(const char *key) {
    return [key](SavaFixture::Options &o) { o.omit_keys.insert(key); };
}

// Pins the derived sizes with literal numbers instead of recomputing them, so an error in the
// loader's formulas cannot cancel out. A change to the tiny profile means working these out again.
TEST(SavaLoad, TinyFixtureLoadsWithItsDerivedSizesRolesAndTurnInfo) {
    const velora::sava::Model &m = sava_test::tiny_model();
    const velora::sava::HParams &hp = m.hparams;
    EXPECT_EQ(hp.frames_per_step, 4);
    EXPECT_EQ(hp.n_bins, 17);
    // 8 mels over 4 sub-frames make 32, and the log energy brings the feature width to 33.
    EXPECT_EQ(hp.mel_width, 32);
    EXPECT_EQ(hp.feature_width, 33);
    EXPECT_EQ(hp.mamba_inner, 32);
    EXPECT_EQ(hp.mamba_heads, 4);
    // 32 inner channels plus two sets of 8 state factors, the layout that HostReference::mamba
    // reads.
    EXPECT_EQ(hp.conv_dim, 48);
    EXPECT_EQ(hp.n_turn_horizons, 4);
    EXPECT_EQ(hp.n_layers(), 2);
    // Compared as a whole, so an extra role fails the test too, while the feature check below asks
    // for one bit only.
    EXPECT_EQ(m.roles, 24u);
    EXPECT_NE(m.features & 8u, 0u);
    EXPECT_EQ(m.variant, "fixture-sava");
    EXPECT_EQ(m.backend_name, "CPU");
    const velora::TurnInfo info = velora::sava::turn_info(&m);
    EXPECT_EQ(info.max_audio_samples, 0);
    EXPECT_EQ(info.frame_samples, 64);
    EXPECT_TRUE(info.flag);
    EXPECT_EQ(info.lookahead_frames, 3);
    // The comparison is in double precision: a threshold that passed through a float on its way
    // would come out near 0.89999998 and fail.
    EXPECT_DOUBLE_EQ(info.threshold, 0.9);
    EXPECT_EQ(m.arch->vad_ops->lookahead_frames(&m), 3);
    EXPECT_EQ(m.arch->vad_ops->frame_samples(&m), 64);
    // Both null entries are part of what is checked, so supplying either function means changing
    // this test.
    EXPECT_EQ(m.arch->init_context, nullptr);
    EXPECT_EQ(m.arch->turn_ops->score_clip, nullptr);
    // Half of the head_dim of 8, because the rotary embedding turns pairs of values. The
    // filterbank has 8 mels by 17 bins.
    EXPECT_EQ(m.rope_freqs.size(), 4u);
    EXPECT_EQ(m.mel_filterbank.size(), 8u * 17u);
}

TEST(SavaLoad, TheVariantDefaultsToTheFamilyName) {
    SavaFixture::Options o;
    o.omit_keys.insert("stt.variant");
    ModelPtr m;
    // Reading the metadata is enough here, since the variant comes from a key and not from a
    // tensor.
    ASSERT_EQ(sava_test::load_fixture(sava_test::tiny_fixture(), o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, "sava");
}

// Types are matched strictly, with no conversion: an integer 1 is refused as a mel floor and as a
// bool, and a threshold of 0.5 is refused when stored as f32 although its value is in range.
// Omitted and mistyped keys share one message.
TEST(SavaLoad, RequiredKeysMissingOrOfAnotherTypeAreRefused) {
    // Some messages are cut short on purpose; a fragment is enough to show which key was named.
    run_cases({
        {"sample rate", omit("stt.frontend.sample_rate"),
         "sava: required KV \"stt.frontend.sample_rate\" missing or wrong type"},
        {"frame samples", omit("stt.sava.frame_samples"), "\"stt.sava.frame_samples\" missing or wrong type"},
        {"mel floor as u32", set_u32("stt.sava.mel_floor", 1), "\"stt.sava.mel_floor\" missing or wrong type"},
        {"trunk heads", omit("stt.sava.attention.num_heads"), "\"stt.sava.attention.num_heads\" missing"},
        {"turn theta", omit("stt.sava.turn_branch.attention.rope_theta"),
         "\"stt.sava.turn_branch.attention.rope_theta\" missing or wrong type"},
        {"xsa missing", omit("stt.sava.vad_branch.attention.xsa"),
         "sava: KV \"stt.sava.vad_branch.attention.xsa\" missing or not a bool"},
        {"xsa as u32", set_u32("stt.sava.attention.xsa", 1), "KV \"stt.sava.attention.xsa\" missing or not a bool"},
        {"lookahead", omit("stt.sava.lookahead_frames"), "\"stt.sava.lookahead_frames\" missing or wrong type"},
        {"threshold missing", omit("stt.sava.threshold"), "sava: KV \"stt.sava.threshold\" missing or not float64"},
        {"threshold as f32",
         [](SavaFixture::Options &o) { o.edit = [](GgufFixture &f) { f.set_f32("stt.sava.threshold", 0.5f); }; },
         "sava: KV \"stt.sava.threshold\" missing or not float64"},
    });
}

TEST(SavaLoad, LayerKindsAndTurnHorizonsAreChecked) {
    // The case lambdas capture this list and horizons by reference, so both must stay alive until
    // run_cases returns.
    const std::vector<std::string> many(65, "mamba");
    std::vector<int32_t> horizons(65, 0);
    run_cases({
        {"65 layers",
         [&](SavaFixture::Options &o) { o.edit = [&](GgufFixture &f) { f.set_str_array("stt.sava.layers", many); }; },
         "sava: KV \"stt.sava.layers\" missing or invalid"},
        {"no layers",
         [](SavaFixture::Options &o) { o.edit = [](GgufFixture &f) { f.set_str_array("stt.sava.layers", {}); }; },
         "sava: KV \"stt.sava.layers\" missing or invalid"},
        {"not strings",
         [](SavaFixture::Options &o) { o.edit = [](GgufFixture &f) {
                                           // Two entries, the same count as the tiny model's
                                           // layers, so only the element type is wrong.
                                           f.set_i32_array("stt.sava.layers", {1, 2});
                                       }; },
         "sava: KV \"stt.sava.layers\" missing or invalid"},
        {"missing", omit("stt.sava.layers"), "sava: KV \"stt.sava.layers\" missing or invalid"},
        {"capital",
         [](SavaFixture::Options &o) {
             // Kinds are case-sensitive. The first entry is valid, so the message also shows that
             // checking goes on past it and names the entry at fault.
             o.edit = [](GgufFixture &f) { f.set_str_array("stt.sava.layers", {"mamba", "Attention"}); };
         },
         "sava: unknown trunk layer kind \"Attention\""},
        {"horizons 5, 10",
         [](SavaFixture::Options &o) {
             // Type and count are acceptable here, so the refusal rests on the values themselves;
             // the list {0} is accepted in BoundaryValuesAreAccepted.
             o.edit = [](GgufFixture &f) { f.set_i32_array("stt.sava.turn_horizons", {5, 10}); };
         },
         "sava: KV \"stt.sava.turn_horizons\" missing or invalid"},
        {"65 horizons",
         [&](SavaFixture::Options &o) {
             // All 65 values are 0, which is a valid horizon, so the length is what gets this list
             // refused.
             o.edit = [&](GgufFixture &f) { f.set_i32_array("stt.sava.turn_horizons", horizons); };
         },
         "sava: KV \"stt.sava.turn_horizons\" missing or invalid"},
        {"horizons missing", omit("stt.sava.turn_horizons"), "sava: KV \"stt.sava.turn_horizons\" missing or invalid"},
    });
}

// Some values break more than one rule, and the expected message then fixes which check comes
// first. An n_fft of 8192 also breaks context_samples = n_fft - hop_length, yet the front end
// sizes are reported. Reordering the loader's checks can therefore fail cases here.
TEST(SavaLoad, HyperParameterChecksRefuseInTheirOrder) {
    // Shared by three cases: 65 is no multiple of the hop of 16; 16016 is one (1001 * 16) but
    // exceeds the 16000 samples of a second; and a context of 15 is one short of 32 - 16.
    const char *frame = "sava: invalid hparams: frame_samples must be a multiple of hop_length; context_samples = "
                        "n_fft - hop_length";
    auto f32 = [](const char *key, float v) {
        return [key, v](SavaFixture::Options &o) { o.edit = [key, v](GgufFixture &f) { f.set_f32(key, v); }; };
    };
    // The threshold has to be written as float64; through the f32 helper it would be refused for
    // its type before its range was looked at.
    auto f64 = [](double v) {
        return [v](SavaFixture::Options &o) { o.edit = [v](GgufFixture &f) { f.set_f64("stt.sava.threshold", v); }; };
    };
    // NaN compares false with everything, so a check written as "refuse if x <= 0" would let it
    // through. These cases hold the loader to checks that catch it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    run_cases({
        {"8 kHz", set_u32("stt.frontend.sample_rate", 8000),
         "sava: invalid hparams: stt.frontend.sample_rate must be 16000"},
        {"n_fft 8192", set_u32("stt.frontend.n_fft", 8192), "sava: invalid hparams: front end sizes"},
        {"hop above n_fft", set_u32("stt.frontend.hop_length", 64), "sava: invalid hparams: front end sizes"},
        {"no mels", set_u32("stt.frontend.num_mels", 0), "sava: invalid hparams: front end sizes"},
        {"frame 65", set_u32("stt.sava.frame_samples", 65), frame},
        {"frame above 1 s", set_u32("stt.sava.frame_samples", 16016), frame},
        {"context", set_u32("stt.sava.context_samples", 15), frame},
        {"mel floor 0", f32("stt.sava.mel_floor", 0.0f), "sava: invalid hparams: floors and rms_eps must be positive"},
        {"rms eps NaN", f32("stt.sava.rms_eps", nan), "sava: invalid hparams: floors and rms_eps must be positive"},
        {"hidden 0", set_u32("stt.sava.hidden_size", 0), "sava: invalid hparams: hidden_size / ffn_size"},
        {"mixer 3", set_u32("stt.sava.mixer_context_frames", 3),
         "sava: invalid hparams: mixer_context_frames must be 2"},
        {"kernel 1", set_u32("stt.sava.mamba.conv_kernel", 1), "sava: invalid hparams: mamba sizes"},
        {"expand 65", set_u32("stt.sava.mamba.expand", 65), "sava: invalid hparams: mamba sizes"},
        {"inner too wide", set_u32("stt.sava.mamba.state_size", 131072), "sava: invalid hparams: mamba sizes"},
        {"conv too wide",
         [](SavaFixture::Options &o) {
             o.edit = [](GgufFixture &f) {
                 // This state size gets past the single-field check that refuses 131072. Only the
                 // derived width is too large: with two groups it is 32 + 2 * 2 * 65536 = 262176
                 // channels.
                 f.set_u32("stt.sava.mamba.state_size", 65536);
                 f.set_u32("stt.sava.mamba.num_groups", 2);
             };
         },
         "sava: invalid hparams: mamba inner / conv widths"},
        {"head dim 5", set_u32("stt.sava.mamba.head_dim", 5),
         "sava: invalid hparams: expand * hidden must divide by mamba head_dim"},
        {"groups 3", set_u32("stt.sava.mamba.num_groups", 3),
         "sava: invalid hparams: mamba heads must divide by num_groups"},
        {"odd head dim", set_u32("stt.sava.attention.head_dim", 7), "sava: invalid hparams: attention sizes"},
        {"heads 3 of kv 2", set_u32("stt.sava.turn_branch.attention.num_heads", 3),
         "sava: invalid hparams: attention sizes"},
        {"window 0", set_u32("stt.sava.vad_branch.attention.sliding_window", 0),
         "sava: invalid hparams: attention sizes"},
        {"alpha infinite", f32("stt.sava.attention.xsa_alpha", std::numeric_limits<float>::infinity()),
         "sava: invalid hparams: attention sizes"},
        {"head dims 8 and 4", set_u32("stt.sava.vad_branch.attention.head_dim", 4),
         "sava: invalid hparams: every attention layer must share head_dim and rope_theta"},
        {"theta differs", f32("stt.sava.turn_branch.attention.rope_theta", 500000.0f),
         "sava: invalid hparams: every attention layer must share head_dim and rope_theta"},
        {"theta NaN everywhere",
         [nan](SavaFixture::Options &o) {
             o.edit = [nan](GgufFixture &f) {
                 // All three keys get the same NaN, so the refusal cannot come from one branch
                 // differing from the others.
                 for (const char *k : {"stt.sava.attention.rope_theta", "stt.sava.vad_branch.attention.rope_theta",
                                       "stt.sava.turn_branch.attention.rope_theta"})
                     f.set_f32(k, nan);
             };
         },
         "sava: invalid hparams: every attention layer must share head_dim and rope_theta"},
        {"embed 0", set_u32("stt.sava.vad_embed_size", 0), "sava: invalid hparams: branch sizes"},
        {"lookahead 65", set_u32("stt.sava.lookahead_frames", 65), "sava: invalid hparams: lookahead_frames"},
        {"threshold above 1", f64(1.0000001), "sava: invalid hparams: stt.sava.threshold must be 0 to 1"},
        {"threshold NaN", f64(std::nan("")), "sava: invalid hparams: stt.sava.threshold must be 0 to 1"},
    });
}

// The accepted side of the limits above: the threshold range includes both 0 and 1, and a
// lookahead of 64 passes where 65 is refused.
TEST(SavaLoad, BoundaryValuesAreAccepted) {
    const struct {
        const char *name;
        std::function<void(GgufFixture &)> e;
    } cases[] = {
        {"threshold 1", [](GgufFixture &f) { f.set_f64("stt.sava.threshold", 1.0); }},
        {"threshold 0", [](GgufFixture &f) { f.set_f64("stt.sava.threshold", 0.0); }},
        {"lookahead 64", [](GgufFixture &f) { f.set_u32("stt.sava.lookahead_frames", 64); }},
        {"one horizon", [](GgufFixture &f) { f.set_i32_array("stt.sava.turn_horizons", {0}); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelPtr m;
        // EXPECT rather than ASSERT, so one refused value does not stop the remaining cases from
        // running.
        EXPECT_EQ(sava_test::load_fixture(sava_test::tiny_fixture(), edit(c.e), m, true), VELORA_OK);
    }
    ModelPtr one;
    // Loaded again because the loop drops its models, and here the count is read back. The edit
    // changes the key but not the four-output turn readout, so this relies on the metadata-only
    // load.
    ASSERT_EQ(sava_test::load_fixture(sava_test::tiny_fixture(),
                                      edit([](GgufFixture &f) { f.set_i32_array("stt.sava.turn_horizons", {0}); }), one,
                                      true),
              VELORA_OK);
    EXPECT_EQ(one->hparams.n_turn_horizons, 1);
}

// The same derivations at full size: 512 mel values over 4 sub-frames are 128 mels, 1024 inner
// channels over 16 heads are 64 each, and 1280 is 1024 plus two sets of 128 state factors.
TEST(SavaLoad, PublishedGeometryLoadsWithFourMelFramesPerSavaFrame) {
    const SavaFixture fx(SavaProfile::standard({"mamba", "attention"}));
    ModelPtr m;
    ASSERT_EQ(sava_test::load_fixture(fx, {}, m, true), VELORA_OK);
    EXPECT_EQ(m->hparams.frames_per_step, 4);
    EXPECT_EQ(m->hparams.n_bins, 201);
    EXPECT_EQ(m->hparams.mel_width, 512);
    EXPECT_EQ(m->hparams.feature_width, 513);
    EXPECT_EQ(m->hparams.mamba_inner, 1024);
    EXPECT_EQ(m->hparams.mamba_heads, 16);
    EXPECT_EQ(m->hparams.conv_dim, 1280);
    // Repeats the hop check on this geometry, because the tiny fixture exercises it only with its
    // own small hop.
    SavaFixture::Options o = edit([](GgufFixture &f) { f.set_u32("stt.sava.frame_samples", 650); });
    // Created after the good load and before the bad one, so the captured lines belong to the
    // refusal.
    velora_test::LogCapture log;
    EXPECT_EQ(sava_test::load_fixture(fx, o, m, true), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("frame_samples must be a multiple of hop_length"));
}

// The two host tables report absence and a wrong shape with one message, while the other tensors
// have a separate message for each. Every case loads fully, since the tensors themselves are under
// test.
TEST(SavaLoad, HostTablesAndTensorsAreChecked) {
    run_cases({
        {"rope.freqs of head_dim values", [](SavaFixture::Options &o) { o.shapes["rope.freqs"] = {8}; },
         "sava: rope.freqs missing or not [4] F32"},
        {"rope.freqs missing", [](SavaFixture::Options &o) { o.omit_tensors.insert("rope.freqs"); },
         "sava: rope.freqs missing or not [4] F32"},
        {"filterbank",
         [](SavaFixture::Options &o) {
             // Shapes list the innermost dimension first, so this is 8 mels by 16 bins, against
             // the [8, 17] that the message prints with the rows first.
             o.shapes["frontend.mel_filterbank"] = {16, 8};
         },
         "sava: frontend.mel_filterbank missing or not [8, 17] F32"},
        {"mixer",
         [](SavaFixture::Options &o) {
             // One input short: the mixer takes two frames of 33 features, 66 in all.
             o.shapes["mixer.proj.weight"] = {65, 16};
         },
         "sava: tensor \"mixer.proj.weight\" shape mismatch"},
        {"scan decay", [](SavaFixture::Options &o) { o.omit_tensors.insert("trunk.0.ssm.a"); },
         "sava: missing tensor \"trunk.0.ssm.a\""},
        {"attention layer", [](SavaFixture::Options &o) { o.omit_tensors.insert("trunk.1.attn.k_norm.weight"); },
         "sava: missing tensor \"trunk.1.attn.k_norm.weight\""},
        {"turn readout",
         [](SavaFixture::Options &o) {
             // Three outputs, where the file's four horizons need four.
             o.shapes["head.turn.readout.weight"] = {12, 3};
         },
         "sava: tensor \"head.turn.readout.weight\" shape mismatch"},
        {"readout rank",
         [](SavaFixture::Options &o) {
             // The extra dimension is what gets refused: sizes past the expected rank have to be
             // 1, or the tensor would hold more values than the readout uses.
             o.shapes["head.vad.readout.weight"] = {16, 1, 2};
         },
         "sava: tensor \"head.vad.readout.weight\" has unexpected non-1 ne[2]=2"},
        // A file that says its second layer is a Mamba-2 layer lacks that layer's tensors.
        {"kinds disagree with tensors",
         [](SavaFixture::Options &o) {
             o.edit = [](GgufFixture &f) { f.set_str_array("stt.sava.layers", {"mamba", "mamba"}); };
         },
         "sava: missing tensor \"trunk.1.norm_mix.weight\""},
    });
}

// load_fixture takes no backend argument, so this covers what a load settles on when the test asks
// for nothing special. The plan and the public backend name must agree.
TEST(SavaLoad, AutomaticRequestRunsOnTheCpuAndTheRoleCheckPasses) {
    // Loads its own copy, because tiny_model hands out a const reference and the calls below are
    // given a mutable pointer.
    ModelPtr m;
    ASSERT_EQ(sava_test::load_fixture(sava_test::tiny_fixture(), {}, m), VELORA_OK);
    EXPECT_EQ(m->plan.primary_kind, velora::backend_kind_cpu);
    EXPECT_STREQ(velora_model_backend(m.get()), "CPU");
    EXPECT_EQ(velora::resolve_roles(m.get()), VELORA_OK);
}

} // namespace
