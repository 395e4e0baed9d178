// The granite5_ctc model file: the hook table, the key checks in their order and with their messages
// (the block length beyond the position table among them), the subsampling list, the tensor catalogue
// and the batch-norm fold.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using velora_test::Granite5CtcFixture;
using velora_test::Granite5CtcProfile;
namespace g5 = velora::granite5_ctc;

using KeyCase = velora_test::U32KeyRefusal;

// Each row changes one integer key of the tiny fixture, or expects it missing in the rows with -1,
// and compares the message as well as the refusal. Loading stops after the header, so these checks
// have to fire in load_header, before the weights stage. The range for self_cond_layer includes
// its upper end: 3 is legal and 4 is the first value refused.
TEST(Granite5CtcLoad, RefusesBadKeysWithTheirMessages) {
    const KeyCase cases[] = {
        {"missing key", "stt.granite5_ctc.encoder.intermediate", -1,
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.intermediate\" missing or wrong type"},
        {"missing front-end key", "stt.frontend.logmel_floor_db", -1,
         "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
        {"stack of three", "stt.frontend.stack_factor", 3,
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta window 5", "stt.frontend.delta_win_length", 5,
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
         "special case)"},
        {"input width", "stt.granite5_ctc.encoder.input_dim", 16,
         "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 16"},
        {"even kernel", "stt.granite5_ctc.encoder.conv_kernel_size", 4,
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"no block length", "stt.granite5_ctc.encoder.context_size", 0,
         "granite5_ctc: context_size must be positive, got 0"},
        {"self-conditioning past the stack", "stt.granite5_ctc.encoder.self_cond_layer", 4,
         "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        // A block of 10 frames reaches distance 9, beyond the table's 8.
        {"block longer than the position table", "stt.granite5_ctc.encoder.context_size", 10,
         "granite5_ctc: context_size 10 needs relative positions up to 9 but max_pos_emb is 8"},
        {"blank past the classes", "stt.granite5_ctc.blank_id", 99,
         "granite5_ctc: blank_id (99) is outside the vocabulary (vocab_size 32)"},
        {"no heads", "stt.granite5_ctc.encoder.n_heads", 0,
         "granite5_ctc: encoder sizes must be positive (hidden 32, n_heads 0, head_dim 16, intermediate 64, output_dim "
         "32, conv_expansion 2, max_pos_emb 8)"},
        {"a rate of 8 kHz", "stt.frontend.sample_rate", 8000,
         "granite5_ctc: unsupported frontend sample_rate=8000 (only 16000 Hz)"},
    };
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    velora_test::expect_u32_key_refusals<granite5_ctc_test::ModelPtr, Granite5CtcFixture::Options>(
        cases, [&](const Granite5CtcFixture::Options &o, granite5_ctc_test::ModelPtr &m) {
            return granite5_ctc_test::load_fixture(fx, o, m, true);
        });
}

struct NameCase {
    const char *key;
    const char *value;
    const char *message;
};

TEST(Granite5CtcLoad, RefusesFrontEndsItCannotRun) {
    const NameCase cases[] = {
        {"stt.frontend.normalize", "per_feature",
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"stt.frontend.window", "hann_symmetric",
         "granite5_ctc: unsupported frontend window \"hann_symmetric\" (only \"hann_periodic\")"},
        {"stt.frontend.mel_norm", "slaney", "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
    };
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    for (const NameCase &c : cases) {
        Granite5CtcFixture::Options o;
        // The fixture's own entry is dropped first, so the value set by the edit below is the one
        // the header check reads.
        o.omit_keys.insert(c.key);
        // Copied into strings that the lambda captures by value, since o.edit is called later,
        // during the load, and then does not depend on these locals.
        const std::string key = c.key, value = c.value;
        o.edit = [key, value](velora_test::GgufFixture &f) { f.set_str(key, value); };
        velora_test::expect_load_refused<granite5_ctc_test::ModelPtr>(
            c.key, [&](granite5_ctc_test::ModelPtr &m) { return granite5_ctc_test::load_fixture(fx, o, m, true); },
            c.message);
    }
}

struct SubsampleCase {
    const char *name;
    std::vector<int32_t> written; // empty: the key left out
    velora_status status;
    std::vector<int32_t> read;
};

// The loaded list is a sorted set: {2, 0} becomes {0, 2} and {1, 1} becomes {1}. Indices are
// zero-based over three blocks, so 2 is the last legal entry and 3 is refused.
TEST(Granite5CtcLoad, SubsamplingListIsSortedAndBounded) {
    const SubsampleCase cases[] = {
        {"absent", {}, VELORA_OK, {}},
        {"out of order", {2, 0}, VELORA_OK, {0, 2}},
        {"a block twice", {1, 1}, VELORA_OK, {1}},
        {"entry equal to the block count", {1, 3}, VELORA_ERR_GGUF_LOAD, {}},
    };
    for (const SubsampleCase &c : cases) {
        SCOPED_TRACE(c.name);
        Granite5CtcProfile p = Granite5CtcProfile::tiny();
        p.subsample_layers = c.written;
        const Granite5CtcFixture fx(p);
        velora_test::LogCapture log;
        granite5_ctc_test::ModelPtr m;
        ASSERT_EQ(granite5_ctc_test::load_fixture(fx, {}, m, true), c.status);
        if (c.status != VELORA_OK) {
            // The text names entry 3 and three blocks, so another refused row would need its own
            // expected message.
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"));
            continue;
        }
        EXPECT_EQ(m->hparams.subsample_layers, c.read);
    }
}

// Both widths are tried with both settings, so a pass shows that the check weighs the two keys
// together: 16 is right without deltas and refused with them, and 32 the reverse.
TEST(Granite5CtcLoad, DeltasSetTheInputWidth) {
    struct Case {
        bool deltas;
        int input_dim;
        velora_status status;
    };
    // 8 mels: 2 x 8 without deltas, 4 x 8 with them.
    const Case cases[] = {{false, 16, VELORA_OK},
                          {false, 32, VELORA_ERR_GGUF_LOAD},
                          {true, 32, VELORA_OK},
                          {true, 16, VELORA_ERR_GGUF_LOAD}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.deltas) + " " + std::to_string(c.input_dim));
        const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
        Granite5CtcFixture::Options o;
        o.omit_keys = {"stt.frontend.deltas", "stt.granite5_ctc.encoder.input_dim"};
        o.edit = [c](velora_test::GgufFixture &f) {
            f.set_bool("stt.frontend.deltas", c.deltas);
            f.set_u32("stt.granite5_ctc.encoder.input_dim", static_cast<uint32_t>(c.input_dim));
        };
        granite5_ctc_test::ModelPtr m;
        EXPECT_EQ(granite5_ctc_test::load_fixture(fx, o, m, true), c.status);
    }
}

// The two ends of the closed range [0, 3]. The value 3 equals the block count and is accepted
// here, while the same number in the subsampling list is refused. Weights are loaded too, so the
// bounds must also pass load_weights.
TEST(Granite5CtcLoad, SelfConditioningBoundsAreAccepted) {
    for (int layer : {0, 3}) {
        Granite5CtcProfile p = Granite5CtcProfile::tiny();
        p.self_cond_layer = layer;
        granite5_ctc_test::ModelPtr m;
        EXPECT_EQ(granite5_ctc_test::load_fixture(Granite5CtcFixture(p), {}, m), VELORA_OK) << layer;
    }
}

// A header-only load must already identify the model and fill its capabilities and
// hyperparameters; the mel front end stays unset until load_weights.
TEST(Granite5CtcLoad, HeaderFillsTheModel) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    granite5_ctc_test::ModelPtr m;
    ASSERT_EQ(granite5_ctc_test::load_fixture(fx, {}, m, true), VELORA_OK);
    EXPECT_EQ(m->arch, &g5::arch);
    EXPECT_EQ(m->variant, "granite5-ctc-fixture");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    // Masked, so other feature bits may be set without failing the test; roles on the next line
    // has to be exactly zero.
    EXPECT_EQ(m->features & 8u, 8u);
    EXPECT_EQ(m->roles, 0u);
    EXPECT_EQ(m->hparams.frontend.pad_mode, "reflect");
    EXPECT_FALSE(m->mel.has_value()); // the front end comes with the weights

    Granite5CtcFixture::Options o;
    o.omit_keys.insert("stt.variant");
    ASSERT_EQ(granite5_ctc_test::load_fixture(fx, o, m, true), VELORA_OK);
    EXPECT_EQ(m->variant, g5::k_default_variant);
}

// The null entries are part of the expectation: giving this family a streaming, validation or
// extension hook means changing this test with it.
TEST(Granite5CtcLoad, HookTableServesRunsAndBatchesOnly) {
    const velora::Arch &a = g5::arch;
    EXPECT_STREQ(a.name, "granite_speech5_ctc");
    EXPECT_NE(a.run, nullptr);
    EXPECT_NE(a.run_batch, nullptr);
    EXPECT_EQ(a.stream_begin, nullptr);
    EXPECT_EQ(a.run_validate, nullptr);
    EXPECT_EQ(a.accepts_ext_kind, nullptr);
}

// Header keys stay valid here and just one tensor is removed or reshaped per case, so the failure
// belongs to the second loading stage.
TEST(Granite5CtcLoad, MissingOrMisshapenTensorsFailTheWeights) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    struct Case {
        const char *name;
        Granite5CtcFixture::Options o;
        const char *message;
    };
    Case window{"no window", {}, "granite5_ctc: required tensor \"frontend.window\" missing"};
    window.o.omit_tensors.insert("frontend.window");
    // Here and in the shape case the expected text is only the tensor's name, looked for inside
    // the log, so the wording around it may change.
    Case block{"no block tensor", {}, "enc.blocks.2.conv.bn.running_var"};
    block.o.omit_tensors.insert("enc.blocks.2.conv.bn.running_var");
    Case shape{"kv of the wrong width", {}, "enc.blocks.1.attn.kv.weight"};
    shape.o.shapes["enc.blocks.1.attn.kv.weight"] = {32, 48};
    for (const Case &c : {window, block, shape}) {
        SCOPED_TRACE(c.name);
        velora_test::LogCapture log;
        granite5_ctc_test::ModelPtr m;
        granite5_ctc_test::ModelPtr header;
        // With the same options the header alone must load; without this step a key refusal could
        // pass for the tensor failure checked next.
        ASSERT_EQ(granite5_ctc_test::load_fixture(fx, c.o, header, true), VELORA_OK);
        EXPECT_EQ(granite5_ctc_test::load_fixture(fx, c.o, m), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message));
    }
}

// Batch norm in its inference form, (x - mean) / sqrt(var + eps) * g + beta, equals x * s + shift
// with s = g / sqrt(var + eps) and shift = beta - mean * s. With g 2, var 4, mean 1 and beta 0.5,
// s is about 1 and shift about -0.5. The test recomputes both from the fixture's raw tensors and
// compares them with what the loader stored.
TEST(Granite5CtcLoad, BatchNormIsFoldedPerChannel) {
    const Granite5CtcFixture fx(Granite5CtcProfile::tiny());
    granite5_ctc_test::ModelPtr m;
    ASSERT_EQ(granite5_ctc_test::load_fixture(fx, {}, m), VELORA_OK);
    ASSERT_TRUE(m->mel.has_value());
    // First and last of the three blocks, so tensors folded into the wrong block would show.
    for (int b : {0, 2}) {
        const std::string x = "enc.blocks." + std::to_string(b) + ".conv.bn.";
        const std::vector<float> g = fx.values(x + "weight"), beta = fx.values(x + "bias");
        const std::vector<float> mean = fx.values(x + "running_mean"), var = fx.values(x + "running_var");
        const velora::granite_conformer::EncBlock &k = m->weights.enc.blocks[static_cast<size_t>(b)];
        std::vector<float> scale, shift;
        velora::graph_exec::read_f32(k.bn_scale, 0, ggml_nelements(k.bn_scale), scale);
        velora::graph_exec::read_f32(k.bn_shift, 0, ggml_nelements(k.bn_shift), shift);
        ASSERT_EQ(scale.size(), g.size());
        for (size_t c = 0; c < g.size(); ++c) {
            // The 1e-5 must match the epsilon used by the fold: it keeps a zero variance from
            // dividing by zero and changes the result noticeably for small variances.
            const float s = g[c] / std::sqrt(var[c] + 1e-5f);
            EXPECT_NEAR(scale[c], s, 1e-6f);
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-6f);
        }
    }
}

} // namespace
