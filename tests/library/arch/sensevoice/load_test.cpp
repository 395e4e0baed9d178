// Loading sensevoice models: capabilities and defaults, the hyper-parameter refusals with their
// messages, special ids outside the prefix table, the tensor catalogue and the front end with CMVN.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"

namespace {

using sensevoice_test::ModelPtr;
using sensevoice_test::SenseVoiceFixture;
using sensevoice_test::SenseVoiceProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;

TEST(SenseVoiceLoad, CapabilitiesDefaultsAndWeights) {
    SenseVoiceFixture::Options o;
    // The variant key is left out, so the name checked below is the one the loader fills in by
    // itself.
    o.omit_keys = {"stt.variant"};
    ModelPtr m;
    ASSERT_EQ(sensevoice_test::load_fixture(SenseVoiceFixture(SenseVoiceProfile::compact()), o, m), VELORA_OK);
    EXPECT_EQ(m->variant, "sensevoice-small");
    EXPECT_EQ(m->caps.sample_rate, 16000);
    EXPECT_FALSE(m->caps.translate);
    EXPECT_EQ(m->caps.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(m->caps.max_audio_ms, 30000);
    // Masking and comparing with the same value asks for both bits of 0x28 (bits 3 and 5) and
    // leaves the other feature bits free.
    EXPECT_EQ(m->features & 0x28u, 0x28u);
    EXPECT_FALSE(m->lm_context.valid);
    EXPECT_TRUE(m->accepts_language("auto"));
    EXPECT_TRUE(m->accepts_language("en"));
    EXPECT_FALSE(m->accepts_language("fr"));
    EXPECT_EQ(m->hparams.vocab_size, static_cast<int32_t>(m->vocab.size()));
    EXPECT_EQ(m->weights.encoder.blocks.size(), 2u);
    EXPECT_EQ(m->weights.encoder.tp_blocks.size(), 2u);
    // Asserted, not expected, because the lines below dereference the optional.
    ASSERT_TRUE(m->frontend.has_value());
    EXPECT_TRUE(m->frontend->params().apply_cmvn);
    // The output width is 8 mel bands times 3 stacked frames, 24, and the CMVN shift holds one
    // value for each of them.
    EXPECT_EQ(m->frontend->params().out_dim, 24);
    EXPECT_EQ(m->frontend->params().cmvn_shift.size(), 24u);
}

// One way to spoil a fixture that otherwise loads: edit changes the GGUF before it is written, and
// message has to turn up in the log.
struct Refusal {
    const char *what;
    std::function<void(GgufFixture &)> edit;
    const char *message; // a fragment of the error line
};

std::vector<Refusal> refusals() {
    // The returned lambdas outlive this call, so they capture key and value by copy. The copied
    // pointers stay good because the callers pass string literals.
    auto u32 = [](const char *key, uint32_t v) { return [=](GgufFixture &f) { f.set_u32(key, v); }; };
    auto str = [](const char *key, const char *v) { return [=](GgufFixture &f) { f.set_str(key, v); }; };
    return {
        {"one block", u32("stt.sensevoice.encoder.n_blocks", 1), "sensevoice: encoder hparams invalid (n_blocks=1"},
        {"even kernel", u32("stt.sensevoice.encoder.kernel_size", 4), "kernel=4 — kernel must be positive and odd"},
        {"heads", u32("stt.sensevoice.encoder.n_heads", 5), "encoder d_model (32) not divisible by n_heads (5)"},
        {"front end size", u32("stt.frontend.hop_length", 0), "sensevoice: frontend dimensions must be positive"},
        {"input width", u32("stt.frontend.lfr_m", 2), "encoder d_input (24) must equal num_mels (8) × lfr_m (2) = 16"},
        {"attention", str("stt.sensevoice.encoder.attention_type", "mha"), "unsupported attention type \"mha\""},
        {"front end", str("stt.frontend.type", "mel"), "unsupported frontend type \"mel\""},
        {"window", str("stt.frontend.window", "hann"), "unsupported frontend window \"hann\""},
        {"no CMVN", str("stt.frontend.normalize", "none"), "unsupported frontend normalize \"none\""},
        {"fbank style", str("stt.frontend.fbank_style", "slaney"), "unsupported fbank_style \"slaney\""},
        {"special id 16", u32("stt.sensevoice.special.woitn", 16),
         "stt.sensevoice.special.woitn (16) is not a row of the 16-row prefix table"},
        {"special id far", u32("stt.sensevoice.special.lang_zh", 4000), "special.lang_zh (4000) is not a row"},
    };
}

TEST(SenseVoiceLoad, RefusesHyperParameters) {
    for (const Refusal &r : refusals()) {
        SCOPED_TRACE(r.what);
        SenseVoiceFixture::Options o;
        o.edit = r.edit;
        // A new capture for each case, made before the load, keeps a message logged by an earlier
        // case from satisfying this one.
        LogCapture log;
        ModelPtr m;
        // The last argument stops the load after the header, so these refusals must come from the
        // hyper-parameters, before any weights are loaded.
        EXPECT_EQ(sensevoice_test::load_fixture(SenseVoiceFixture(SenseVoiceProfile::compact()), o, m, true),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(r.message));
        // A refused load must leave the caller's pointer empty, not holding a half-built model.
        EXPECT_EQ(m, nullptr);
    }
}

TEST(SenseVoiceLoad, HighestSpecialRowLoads) {
    SenseVoiceFixture::Options o;
    // Rows count from 0, so 15 is the last of the 16-row prefix table; 16 is among the refusals
    // above. Together they pin the bound from both sides.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.sensevoice.special.lang_ko", 15); };
    ModelPtr m;
    ASSERT_EQ(sensevoice_test::load_fixture(SenseVoiceFixture(SenseVoiceProfile::compact()), o, m, true), VELORA_OK);
    EXPECT_EQ(m->hparams.special.lang_ko, 15);
}

TEST(SenseVoiceLoad, MissingKeysAndTensors) {
    const SenseVoiceFixture fx(SenseVoiceProfile::compact());
    // One key from each group: encoder size, special id and front end. The log must name the
    // missing key, so that a bad file can be diagnosed.
    for (const char *key : {"stt.sensevoice.encoder.d_ff", "stt.sensevoice.special.withitn", "stt.frontend.lfr_n"}) {
        SCOPED_TRACE(key);
        SenseVoiceFixture::Options o;
        o.omit_keys = {key};
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(sensevoice_test::load_fixture(fx, o, m, true), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(key));
    }
    struct TensorCase {
        const char *what;
        SenseVoiceFixture::Options o;
        const char *name;
    };
    // Unlike the missing keys, these cases need a full load, because they concern tensors. The
    // message must name the tensor at fault.
    std::vector<TensorCase> cases(4);
    cases[0] = {"no CMVN shift", {}, "frontend.cmvn.shift"};
    cases[0].o.omit_tensors = {"frontend.cmvn.shift"};
    cases[1] = {"head width", {}, "ctc.head.weight"};
    // One column more than the vocabulary: a head that is too wide must be refused as well as one
    // that is too narrow.
    cases[1].o.shapes["ctc.head.weight"] = {32, int64_t{fx.vocab()} + 1};
    cases[2] = {"prefix table rows", {}, "enc.embed.weight"};
    // The width of 24 is right and the row count is one short of 16, so the row check alone can
    // refuse it.
    cases[2].o.shapes["enc.embed.weight"] = {24, 15};
    // Block 1 is the last of the two tp blocks, so the check has to reach the end of the list.
    cases[3] = {"last tp block", {}, "enc.tp_encoders.1.ffn.fc2.bias"};
    cases[3].o.omit_tensors = {"enc.tp_encoders.1.ffn.fc2.bias"};
    for (const TensorCase &c : cases) {
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return sensevoice_test::load_fixture(fx, c.o, m); }, c.name,
            velora_test::LineMatch::fragment);
    }
}

// A block count larger than the file could hold is refused before any block record is made.
TEST(SenseVoiceLoad, BlockCountBeyondTheFile) {
    SenseVoiceFixture::Options o;
    // 2000000000 still fits a signed 32-bit integer (the largest is 2147483647), so the count
    // stays positive and must be refused for its size, not its sign.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.sensevoice.encoder.tp_blocks", 2000000000u); };
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(sensevoice_test::load_fixture(SenseVoiceFixture(SenseVoiceProfile::compact()), o, m),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("encoder.tp_blocks=2000000000 needs"));
}

TEST(SenseVoiceLoad, SessionHook) {
    ModelPtr m;
    ASSERT_EQ(sensevoice_test::load_fixture(SenseVoiceFixture(SenseVoiceProfile::compact()), {}, m), VELORA_OK);
    // Starts as null so that the delete below does nothing if the hook fails without making a
    // session. On success the caller owns the session.
    velora_session *s = nullptr;
    EXPECT_EQ(velora::sensevoice::init_context(&*m, nullptr, &s), VELORA_OK);
    delete s;
    // A model of another family: the hook takes the base type, so it has to find out that this is
    // not a sensevoice model and refuse it before using it as one.
    struct Other : velora_model {};
    Other other;
    EXPECT_EQ(velora::sensevoice::init_context(&other, nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
