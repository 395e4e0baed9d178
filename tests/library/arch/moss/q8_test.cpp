// moss with its decoder's matrices stored Q8_0 (the fixture's file with those matrices quantized, the
// encoder's and the adaptor's kept F32): they load as Q8_0, a whole run gives the scripted turns, and
// on seeded weights the teacher-forced logits stay within the format's error of the F32 file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/catalog.h"
#include "arch/moss/run_parts.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"

namespace {

using moss_test::ModelPtr;
using moss_test::SessionPtr;
using velora_test::MossFixture;
using velora_test::MossProfile;
namespace mo = velora::moss;
namespace llm = velora::llm;

const MossFixture &fixture() {
    static const MossFixture fx(MossProfile::compact());
    return fx;
}

// The fixture's file with the options, its decoder's matrices stored `matrices` (F32: as written).
ModelPtr loaded(const MossFixture::Options &o, ggml_type matrices) {
    const velora_test::TempDir dir;
    const std::string f32 = dir.file("f32.gguf"), q8 = dir.file("q8_0.gguf");
    ModelPtr m;
    EXPECT_TRUE(fixture().write(f32, o));
    if (matrices == GGML_TYPE_F32) {
        EXPECT_EQ(moss_test::load(f32, m), VELORA_OK);
        return m;
    }
    EXPECT_TRUE(velora_test::retype_model(f32, q8, velora_test::q8_0_matrices("dec."), matrices));
    EXPECT_EQ(moss_test::load(q8, m), VELORA_OK);
    return m;
}

TEST(MossQ8, DecoderMatricesLoadAsQ8AndRunTheScriptedTurns) {
    ModelPtr m = loaded(fixture().scripted_turns(), GGML_TYPE_Q8_0);
    ASSERT_NE(m, nullptr);
    const llm::DecoderView view = mo::decoder_view(m->weights, m->hparams);
    for (const ggml_tensor *t :
         {view.token_embd, view.blocks[0].wq, view.blocks[0].wv, view.blocks[0].gate_up, view.blocks.back().down})
        EXPECT_EQ(t->type, GGML_TYPE_Q8_0) << t->name;
    for (const int kv_type : {0, 1}) {
        SessionPtr s = moss_test::session(*m, kv_type);
        const std::vector<float> pcm = moss_test::clip(40000);
        ASSERT_EQ(mo::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
        EXPECT_EQ(s->result.raw_text, "[0.0][S1] hello[1.0][S2] world[2.0]");
    }
}

// Every position's logits of a fixed prompt, long enough for the prefill's products to take the
// integer kernel.
std::vector<float> prompt_logits(mo::MossModel &m) {
    SessionPtr s = moss_test::session(m);
    mo::MossSession &ms = moss_test::ms(s);
    EXPECT_TRUE(velora::graph_exec::ensure_scheduler(ms, m.plan, "moss"));
    EXPECT_EQ(ms.prepare_cache(m.plan.primary, 256, llm::record_kv_shape(m.hparams), "t"), VELORA_OK);
    std::vector<int32_t> ids;
    for (int i = 0; i < 80; ++i)
        ids.push_back((i * 37 + 11) % m.hparams.dec_vocab_size);
    llm::SplicedPrompt sp;
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    llm::PrefillOpts po;
    po.all_logits = true;
    llm::PrefillOutcome pre;
    EXPECT_EQ(llm::run_prefill(ms, mo::decoder_view(m.weights, m.hparams), ms.kv, sp, po, "t", 16u << 20, pre),
              VELORA_OK);
    return pre.logits;
}

TEST(MossQ8, SeededLogitsStayNearTheF32Files) {
    ModelPtr f32 = loaded({}, GGML_TYPE_F32), q8 = loaded({}, GGML_TYPE_Q8_0);
    ASSERT_TRUE(f32 && q8);
    const std::vector<float> want = prompt_logits(*f32), got = prompt_logits(*q8);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 9e-3 of the largest logit.
    EXPECT_LT(velora_test::max_error_to_peak(got, want), 3e-2);
}

} // namespace
