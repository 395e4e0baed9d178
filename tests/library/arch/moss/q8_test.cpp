// moss with its decoder's matrices stored Q8_0 (the fixture's file with those matrices quantized, the
// encoder's and the adaptor's kept F32): they load as Q8_0, a whole run gives the scripted turns, and
// on seeded weights the teacher-forced logits stay within the format's error of the F32 file's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/catalog.h"
#include "arch/moss/run_parts.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/q8_decoder.h"

namespace {

namespace mo = velora::moss;

const velora_test::MossFixture &fixture() {
    return velora_test::compact_fixture<velora_test::MossFixture, velora_test::MossProfile>();
}

moss_test::ModelPtr model_file(const velora_test::MossFixture::Options &o, bool q8_0) {
    moss_test::ModelPtr m;
    const auto load = [&m](const std::string &path) { return moss_test::load(path, m); };
    EXPECT_EQ(velora_test::load_with_q8_decoder(fixture(), o, q8_0, load), VELORA_OK);
    return m;
}

// The logits of an 80-token prompt, whose prefill products take the integer kernel.
std::vector<float> logits_of(mo::MossModel &m) {
    moss_test::SessionPtr s = moss_test::session(m);
    const velora::llm::DecoderView view = mo::decoder_view(m.weights, m.hparams);
    return velora_test::fixed_prompt_logits(moss_test::ms(s), m.plan, view, m.hparams, 80);
}

TEST(MossQ8, DecoderMatricesLoadAsQ8AndRunTheScriptedTurns) {
    moss_test::ModelPtr m = model_file(fixture().scripted_turns(), true);
    ASSERT_NE(m, nullptr);
    const velora::llm::DecoderView dv = mo::decoder_view(m->weights, m->hparams);
    EXPECT_EQ(velora_test::not_q8_0({dv.token_embd, dv.blocks[0].wv, dv.blocks[0].gate_up, dv.blocks.back().down}),
              std::vector<std::string>{});
    const std::vector<float> pcm = moss_test::clip(40000);
    for (const int kv_type : {0, 1}) {
        moss_test::SessionPtr s = moss_test::session(*m, kv_type);
        ASSERT_EQ(mo::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
        EXPECT_EQ(s->result.raw_text, "[0.0][S1] hello[1.0][S2] world[2.0]");
    }
}

TEST(MossQ8, SeededLogitsStayNearTheF32Files) {
    moss_test::ModelPtr reference = model_file({}, false), quantized = model_file({}, true);
    ASSERT_TRUE(reference && quantized);
    const std::vector<float> f32 = logits_of(*reference), q8 = logits_of(*quantized);
    ASSERT_FALSE(f32.empty());
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 9e-3 of the largest logit.
    EXPECT_LT(velora_test::max_error_to_peak(q8, f32), 3e-2);
}

} // namespace
