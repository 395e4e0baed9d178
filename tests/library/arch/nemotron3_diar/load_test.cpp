// Loading a nemotron3 diarizer: every key required and typed, the three configuration checks with
// their messages, the front-end and stream sizes the chunk loop relies on, the tensor catalogue with
// its extents and types, the precision policy and the hook table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/stream_params.h"
#include "harness.h"
#include "records.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using velora::nemotron3_diar::Nemotron3DiarModel;
using velora_test::LogCapture;
using velora_test::Nemotron3Fixture;
using velora_test::Nemotron3Profile;
using velora_test::ScopedEnv;
using Options = Nemotron3Fixture::Options;

// Keys whose absence must refuse the load; EveryKeyIsRequiredAndNamed removes them one at a time.
// A key that the loader starts to require is covered only once it is added here. stt.variant is
// not among them and has its own test.
const std::vector<std::string> k_keys = {
    "stt.nemotron3_diar.max_speakers",
    "stt.nemotron3_diar.frame_hop",
    "stt.nemotron3_diar.output_hop",
    "stt.nemotron3_diar.upsample_factor",
    "stt.nemotron3_diar.encoder.n_layers",
    "stt.nemotron3_diar.encoder.d_model",
    "stt.nemotron3_diar.encoder.n_heads",
    "stt.nemotron3_diar.encoder.d_ff",
    "stt.nemotron3_diar.encoder.feat_in",
    "stt.nemotron3_diar.encoder.subsampling_factor",
    "stt.nemotron3_diar.encoder.subsampling",
    "stt.nemotron3_diar.encoder.rope_base",
    "stt.nemotron3_diar.encoder.rotary_fraction",
    "stt.nemotron3_diar.encoder.layer_norm_eps",
    "stt.nemotron3_diar.encoder.activation",
    "stt.nemotron3_diar.head.d_model",
    "stt.nemotron3_diar.aosc.spkcache_sil_frames_per_spk",
    "stt.nemotron3_diar.aosc.pred_score_threshold",
    "stt.nemotron3_diar.aosc.scores_boost_latest",
    "stt.nemotron3_diar.aosc.sil_threshold",
    "stt.nemotron3_diar.aosc.strong_boost_rate",
    "stt.nemotron3_diar.aosc.weak_boost_rate",
    "stt.nemotron3_diar.aosc.min_pos_scores_rate",
    "stt.nemotron3_diar.aosc.max_index",
    "stt.nemotron3_diar.stream.spkcache_len",
    "stt.nemotron3_diar.stream.fifo_len",
    "stt.nemotron3_diar.stream.chunk_len",
    "stt.nemotron3_diar.stream.chunk_right_context",
    "stt.nemotron3_diar.stream.spkcache_update_period",
    "stt.frontend.num_mels",
    "stt.frontend.sample_rate",
    "stt.frontend.n_fft",
    "stt.frontend.win_length",
    "stt.frontend.hop_length",
    "stt.frontend.window",
    "stt.frontend.normalize",
    "stt.frontend.dither",
    "stt.frontend.pre_emphasis",
};

Nemotron3Fixture compact() { return Nemotron3Fixture(Nemotron3Profile::compact()); }

// Loads the compact fixture as changed by `o`. The default asks for the header only, which is
// enough for keys and configuration checks; tests that look at tensors or at the attention switch
// pass false.
velora_status load_with(const Options &o, nemotron3_test::ModelPtr &m, bool header_only = true) {
    return nemotron3_test::load_fixture(compact(), o, m, header_only);
}

TEST(Nemotron3Load, CompactFixtureLoadsWithItsValues) {
    nemotron3_test::ModelPtr m;
    ASSERT_EQ(nemotron3_test::load_fixture(compact(), {}, m), VELORA_OK);
    const auto &hp = m->hparams;
    EXPECT_EQ(hp.max_speakers, 4);
    EXPECT_EQ(hp.frame_hop, 1280);
    EXPECT_EQ(hp.output_hop, 640);
    EXPECT_EQ(hp.chunk_len, 6);
    EXPECT_EQ(m->variant, "Nemotron-3-Diarization");
    EXPECT_EQ(m->roles, static_cast<uint32_t>(VELORA_ROLE_DIARIZE));
    EXPECT_NE(m->features & 8u, 0u);
    // The right side comes from a second fixture built on the spot, so the fixture must produce
    // the same values at each construction.
    EXPECT_EQ(m->sil_emb, compact().values("diar.sil_emb"));
    EXPECT_TRUE(m->mel.has_value());
    // Expects VELORA_NO_FLASH to be absent from the process environment, since setting it turns
    // this flag off.
    EXPECT_TRUE(m->flash_attn); // the CPU backend
    EXPECT_EQ(m->tokenizer(), nullptr);
    // 640 samples of output hop at 16 kHz are 40 ms.
    EXPECT_DOUBLE_EQ(hp.frame_ms(), 40.0);
}

TEST(Nemotron3Load, VariantFromTheFileWhenGiven) {
    Options o;
    o.edit = [](velora_test::GgufFixture &f) { f.set_str("stt.variant", "custom-v1"); };
    nemotron3_test::ModelPtr m;
    ASSERT_EQ(load_with(o, m), VELORA_OK);
    EXPECT_EQ(m->variant, "custom-v1");
}

TEST(Nemotron3Load, EveryKeyIsRequiredAndNamed) {
    // The file is complete except for the one key, so the key named in the message can only be the
    // one removed in this round.
    for (const std::string &key : k_keys) {
        Options o;
        o.omit_keys = {key};
        velora_test::expect_load_refused<nemotron3_test::ModelPtr>(
            key, [&](nemotron3_test::ModelPtr &m) { return load_with(o, m); }, "nemotron3_diar: missing KV " + key);
    }
}

// A key of another type used to reach ggml's asserting getter; it is refused like a missing one.
TEST(Nemotron3Load, WrongTypedKeysAreRefused) {
    // `set` writes `key` back into the file with a value that the loader must not accept for it.
    struct Case {
        const char *key;
        std::function<void(velora_test::GgufFixture &, const char *)> set;
    };
    // The first five cases store another value type, including near misses such as i32 for an
    // unsigned key and f64 for an f32 one. The last is a u32, but 0x80000000 is 2147483648, one
    // more than an int32 can hold, and it must be refused with the same message instead of turning
    // into a negative chunk length.
    const std::vector<Case> cases = {
        {"stt.nemotron3_diar.encoder.d_model", [](auto &f, const char *k) { f.set_f32(k, 16.0f); }},
        {"stt.nemotron3_diar.encoder.rope_base", [](auto &f, const char *k) { f.set_u32(k, 10000); }},
        {"stt.nemotron3_diar.encoder.activation", [](auto &f, const char *k) { f.set_u32(k, 1); }},
        {"stt.frontend.hop_length", [](auto &f, const char *k) { f.set_i32(k, 160); }},
        {"stt.frontend.dither", [](auto &f, const char *k) { f.set_f64(k, 0.0); }},
        {"stt.nemotron3_diar.stream.chunk_len", [](auto &f, const char *k) { f.set_u32(k, 0x80000000u); }},
    };
    for (const Case &c : cases) {
        Options o;
        // The fixture's own entry is dropped first, so the value written by the edit is the only
        // one under that name.
        o.omit_keys = {c.key};
        o.edit = [&](velora_test::GgufFixture &f) { c.set(f, c.key); };
        velora_test::expect_load_refused<nemotron3_test::ModelPtr>(
            c.key, [&](nemotron3_test::ModelPtr &m) { return load_with(o, m); },
            std::string("nemotron3_diar: KV ") + c.key + " has wrong type");
    }
}

TEST(Nemotron3Load, ConfigurationChecksInOrder) {
    // Keys to replace in the compact file, grouped by their GGUF value type. A null message means
    // that only the refusal is checked and not its text.
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> u32;
        std::vector<std::pair<std::string, float>> f32;
        std::vector<std::pair<std::string, std::string>> str;
        const char *message;
    };
    const std::string n = "stt.nemotron3_diar.";
    // The first case breaks two rules at once, and the expected text fixes which is reported. A
    // head count of 0 has to be caught before d_model is divided by it; with 3 heads, 16 leaves a
    // remainder of 1. The geometry rule ties hop x subsampling to frame_hop (160 x 8 = 1280) and
    // frame_hop to output_hop x upsample (640 x 2 = 1280), so 320 x 2 = 640 fails, and a factor of
    // 0 must be refused without a division by it.
    const std::vector<Case> cases = {
        // n_heads 0 is reported before the other checks, even with a bad rotary fraction.
        {{{n + "encoder.n_heads", 0}},
         {{n + "encoder.rotary_fraction", 0.5f}},
         {},
         "nemotron3_diar: d_model 16 not divisible by n_heads 0"},
        {{{n + "encoder.n_heads", 3}}, {}, {}, "nemotron3_diar: d_model 16 not divisible by n_heads 3"},
        {{},
         {{n + "encoder.rotary_fraction", 0.5f}},
         {},
         "nemotron3_diar: unsupported encoder config (subsampling=feature_stacking activation=gelu "
         "rotary_fraction=0.5)"},
        {{},
         {},
         {{n + "encoder.activation", "relu"}},
         "nemotron3_diar: unsupported encoder config (subsampling=feature_stacking activation=relu "
         "rotary_fraction=1)"},
        {{},
         {},
         {{n + "encoder.subsampling", "dw_striding"}},
         "nemotron3_diar: unsupported encoder config (subsampling=dw_striding activation=gelu rotary_fraction=1)"},
        {{{n + "output_hop", 320}},
         {},
         {},
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=320 upsample=2)"},
        {{{n + "upsample_factor", 0}},
         {},
         {},
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=640 upsample=0)"},
        {{{n + "encoder.feat_in", 32}}, {}, {}, "nemotron3_diar: feat_in 32 differs from the front end's num_mels 16"},
        {{{n + "stream.chunk_len", 0}}, {}, {}, nullptr},
        {{{"stt.frontend.sample_rate", 8000}}, {}, {}, nullptr},
    };
    for (const Case &c : cases) {
        Options o;
        // Replaced keys of all three value types leave the file before the edit writes them again.
        for (const auto &kv : c.u32)
            o.omit_keys.insert(kv.first);
        for (const auto &kv : c.f32)
            o.omit_keys.insert(kv.first);
        for (const auto &kv : c.str)
            o.omit_keys.insert(kv.first);
        o.edit = [&](velora_test::GgufFixture &f) {
            for (const auto &kv : c.u32)
                f.set_u32(kv.first, kv.second);
            for (const auto &kv : c.f32)
                f.set_f32(kv.first, kv.second);
            for (const auto &kv : c.str)
                f.set_str(kv.first, kv.second);
        };
        // Created before the load, because the messages are logged while it runs. A new capture
        // for each case keeps the error count below from including earlier cases.
        LogCapture log;
        nemotron3_test::ModelPtr m;
        // A header-only load is refused here, so these checks have to run before any weights are
        // read.
        EXPECT_EQ(load_with(o, m), VELORA_ERR_GGUF_LOAD) << (c.message ? c.message : "");
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.message)) << c.message;
            // Exactly one error shows that loading stops at the first failed check instead of
            // reporting the later ones as well.
            EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u) << c.message;
        }
    }
}

TEST(Nemotron3Load, PublishedFrameGeometryPasses) {
    // hop 160, subsampling 8, frame_hop 1280, upsample 2, output_hop 640: the fixture's own values.
    nemotron3_test::ModelPtr m;
    // Counterpart of the geometry refusals: the same check must let the unchanged file through, or
    // those cases would prove nothing.
    EXPECT_EQ(load_with({}, m), VELORA_OK);
}

TEST(Nemotron3Load, TensorCatalogueRefusals) {
    // A change to one tensor of the compact file. `shape` is in ggml order, ne[0] first, and a
    // null message leaves the text unchecked.
    struct Case {
        const char *tensor;
        std::vector<int64_t> shape; // empty: omitted
        ggml_type type;
        const char *message;
    };
    // The two "unexpected extent" cases agree with the wanted shape in their leading extents and
    // differ only in a later one: {16, 2} holds 32 floats where 16 are wanted, and {16, 48, 1, 2}
    // holds twice the 16 x 48 weights. Comparing the leading extents alone would let both through.
    // The F16 silence embedding has the right shape and is refused for its type.
    const std::vector<Case> cases = {
        {"enc.blocks.1.ff.out.bias", {}, GGML_TYPE_F32, "nemotron3_diar: missing tensor enc.blocks.1.ff.out.bias"},
        {"diar.upsample.conv.weight",
         {3, 8, 8},
         GGML_TYPE_F32,
         "nemotron3_diar: tensor diar.upsample.conv.weight shape mismatch: have [3,8,8] want [3,8,16]"},
        {"enc.embed.norm.bias",
         {15},
         GGML_TYPE_F32,
         "nemotron3_diar: tensor enc.embed.norm.bias shape mismatch: have [15,1,1] want [16,-1,-1]"},
        // A silence embedding of another shape or type used to be read as D floats regardless.
        {"diar.sil_emb", {16, 2}, GGML_TYPE_F32, "nemotron3_diar: tensor diar.sil_emb has unexpected extent ne[1]=2"},
        {"diar.sil_emb", {16}, GGML_TYPE_F16, nullptr},
        {"enc.blocks.0.attn.qkv.weight",
         {16, 48, 1, 2},
         GGML_TYPE_F32,
         "nemotron3_diar: tensor enc.blocks.0.attn.qkv.weight has unexpected extent ne[3]=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tensor);
        Options o;
        if (c.shape.empty())
            o.omit_tensors = {c.tensor};
        else
            o.shapes[c.tensor] = c.shape;
        o.types[c.tensor] = c.type;
        LogCapture log;
        nemotron3_test::ModelPtr m;
        // Needs the full load, since tensors are looked up and compared when the weights are
        // bound, after the header has passed.
        EXPECT_EQ(load_with(o, m, false), VELORA_ERR_GGUF_LOAD);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.message));
        }
        // A refused load must leave the caller's pointer empty, so no half-bound model can be used
        // by mistake.
        EXPECT_EQ(m, nullptr);
    }
}

TEST(Nemotron3Load, TooManyLayersForTheFileIsRefusedBeforeBinding) {
    Options o;
    o.omit_keys = {"stt.nemotron3_diar.encoder.n_layers"};
    // 2000000000 is below the int32 limit of 2147483647, so the value passes the check on the
    // key's type. It has to be stopped by comparing it with what the file holds, because sizing
    // the block array by it would exhaust memory before a missing tensor is noticed.
    o.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.nemotron3_diar.encoder.n_layers", 2000000000u); };
    nemotron3_test::ModelPtr m;
    EXPECT_EQ(load_with(o, m, false), VELORA_ERR_GGUF_LOAD);
}

// On the CPU, F16 or BF16 products are widened unless native BF16 is asked for; the upsampling kernel
// is always widened there.
TEST(Nemotron3Load, PrecisionPolicyOnTheCpu) {
    // Values for the two environment switches, where null leaves the variable as it is, and
    // whether the matrix weights are expected as F32.
    struct Case {
        const char *f32_weights;
        const char *native_bf16;
        bool all_widened;
    };
    // By default BF16 is widened, and the native switch alone keeps it. With both set the F32
    // switch wins, which the third case pins down.
    const std::vector<Case> cases = {{nullptr, nullptr, true}, {nullptr, "1", false}, {"1", "1", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.native_bf16 != nullptr ? "native" : "default");
        // Held through pointers because a case may set neither, one or both, and declared inside
        // the loop so that each setting ends with its case. They must be in place before
        // load_fixture, which decides the tensor types.
        std::unique_ptr<ScopedEnv> a, b;
        if (c.f32_weights) a = std::make_unique<ScopedEnv>("VELORA_NEMOTRON3_DIAR_F32_WEIGHTS", c.f32_weights);
        if (c.native_bf16) b = std::make_unique<ScopedEnv>("VELORA_NEMOTRON3_DIAR_NATIVE_BF16", c.native_bf16);
        Nemotron3Profile p = Nemotron3Profile::compact();
        // The file has to store its matrices in a narrow type; with F32 in the file, the widened
        // cases would pass without any conversion.
        p.matrix_type = GGML_TYPE_BF16;
        nemotron3_test::ModelPtr m;
        ASSERT_EQ(nemotron3_test::load_fixture(Nemotron3Fixture(p), {}, m), VELORA_OK);
        const auto &w = m->weights;
        EXPECT_EQ(w.upsample_conv_w->type, GGML_TYPE_F32);
        const ggml_type want = c.all_widened ? GGML_TYPE_F32 : GGML_TYPE_BF16;
        // Four samples of the matrix weights: the input projection, two from different blocks and
        // the head. The policy must treat them alike.
        EXPECT_EQ(w.pre_encode_w->type, want);
        EXPECT_EQ(w.blocks[1].qkv_w->type, want);
        EXPECT_EQ(w.blocks[0].ff_out_w->type, want);
        EXPECT_EQ(w.head_w->type, want);
        // Widening must keep the tensor's name from the file.
        EXPECT_STREQ(w.upsample_conv_w->name, "diar.upsample.conv.weight");
    }
}

TEST(Nemotron3Load, WidenedWeightsHoldTheFileValues) {
    Nemotron3Profile p = Nemotron3Profile::compact();
    p.matrix_type = GGML_TYPE_F16;
    // Kept in a variable because the loaded weights are compared with its values further down.
    const Nemotron3Fixture fx(p);
    nemotron3_test::ModelPtr m;
    ASSERT_EQ(nemotron3_test::load_fixture(fx, {}, m), VELORA_OK);
    const ggml_tensor *t = m->weights.fc1_w;
    // This must stop the test on failure: the buffer below is sized in floats but filled by
    // ggml_nbytes, and the two sizes agree only for F32.
    ASSERT_EQ(t->type, GGML_TYPE_F32);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(t)));
    // Read through the backend call, which works wherever the weight buffer lives, while t->data
    // need not be host memory.
    ggml_backend_tensor_get(t, got.data(), 0, ggml_nbytes(t));
    const std::vector<float> want = fx.values("diar.fc1.weight");
    // F16 has 11 significant bits, so rounding moves a value below 4 in magnitude by at most
    // 2^-10, about 0.00098. The tolerance admits that loss but would catch values that are shifted
    // or in another order.
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-3f) << i;
}

TEST(Nemotron3Load, FlashSwitchFollowsTheEnvironment) {
    // Has to be set before the load, which settles flash_attn. CompactFixtureLoadsWithItsValues
    // expects true for the same fixture without the variable, so the variable alone makes the
    // difference.
    ScopedEnv off("VELORA_NO_FLASH", "1");
    nemotron3_test::ModelPtr m;
    ASSERT_EQ(load_with({}, m, false), VELORA_OK);
    EXPECT_FALSE(m->flash_attn);
}

TEST(Nemotron3Load, HookTableServesOnlyDiarization) {
    const velora::Arch &a = velora::nemotron3_diar::arch;
    EXPECT_STREQ(a.name, "nemotron3_diar");
    // The null entries are the operations this family does not offer. Filling one in changes what
    // the library may call on such a model, so the change has to show up here.
    EXPECT_EQ(a.init_context, nullptr);
    EXPECT_EQ(a.run, nullptr);
    EXPECT_EQ(a.stream_begin, nullptr);
    EXPECT_EQ(a.run_validate, nullptr);
    EXPECT_EQ(a.diarize_ops, &velora::nemotron3_diar::k_diarize_ops);
    EXPECT_EQ(a.langid_ops, nullptr);
    nemotron3_test::ModelPtr m;
    // A header-only model is enough, because the hooks called below need no weights.
    ASSERT_EQ(load_with({}, m), VELORA_OK);
    // Acceptance takes a model, the diarize slot and the kind N3DD together. Each of the three
    // refusals that follow changes just one of them: the kind, the slot, then the model.
    EXPECT_TRUE(a.accepts_ext_kind(m.get(), VELORA_EXT_SLOT_DIARIZE, velora::ext_kind("N3DD")));
    EXPECT_FALSE(a.accepts_ext_kind(m.get(), VELORA_EXT_SLOT_DIARIZE, velora::ext_kind("SFDR")));
    EXPECT_FALSE(a.accepts_ext_kind(m.get(), VELORA_EXT_SLOT_RUN, velora::ext_kind("N3DD")));
    EXPECT_FALSE(a.accepts_ext_kind(nullptr, VELORA_EXT_SLOT_DIARIZE, velora::ext_kind("N3DD")));
    EXPECT_EQ(velora::nemotron3_diar::k_diarize_ops.max_speakers(m.get()), 4);
}

} // namespace
