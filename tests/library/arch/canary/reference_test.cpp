// Against the reference environment: a seeded tiny canary checkpoint in the maker's NeMo layout (its
// encoder transformers' ParakeetEncoder with input scaling, its decoder written with torch's own
// layer norm, attention and a learned position table), converted by tools/convert canary, gives the
// same log-mel features, encoder output (after the projection) and teacher-forced logits, and the run
// hook says the same greedy tokens through both step routes, on a fixed 1 s clip. The golden files
// in tests/reference/canary/ are written by tools/reference/canary/make_case.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary_run.h"
#include "arch/canary/run_parts.h"
#include "common/decode/prompt_prefill.h"
#include "common/transformer_decoder/run_steps.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/reference_case.h"

namespace {

std::vector<float> golden(const std::string &name) {
    return velora_test::read_f32(velora_test::reference_file("canary", name));
}

std::vector<int32_t> tokens(const std::string &label) {
    return velora_test::labelled_values<int32_t>(velora_test::reference_file("canary", "tokens.txt"), label);
}

struct Reference : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(canary_test::load(velora_test::reference_file("canary", "model.gguf"), m), VELORA_OK);
        s = canary_test::session(*m);
        ASSERT_NE(s, nullptr);
    }
    velora::canary::CanarySession &session() { return canary_test::as_canary(s); }
    canary_test::ModelPtr m;
    canary_test::SessionPtr s;
};

TEST_F(Reference, FeaturesMatch) {
    const std::vector<float> audio = golden("audio.f32"), want = golden("features.f32");
    std::vector<float> mel;
    int32_t frames = 0;
    ASSERT_EQ(velora::canary::compute_mel(*m, audio.data(), static_cast<int>(audio.size()), 1, mel, frames), VELORA_OK);
    // The padding frame dropped, the frames are the reference's valid ones.
    ASSERT_EQ(static_cast<size_t>(frames) * 128, want.size());
    EXPECT_LT(velora_test::max_scaled_error(mel, want), 2e-3); // normalised log-mel values of unit scale
}

TEST_F(Reference, EncoderAndTeacherForcedLogitsMatch) {
    const std::vector<float> feats = golden("features.f32");
    std::vector<float> enc;
    int32_t T = 0;
    ASSERT_EQ(
        velora::canary::encode_to_host(session(), *m, feats, static_cast<int32_t>(feats.size() / 128), enc, T, "test"),
        VELORA_OK);
    ASSERT_EQ(T, 13);
    // Single-precision arithmetic over two blocks on scaled input: errors of about 1e-3 of the values.
    EXPECT_LT(velora_test::max_scaled_error(enc, golden("encoder.f32")), 3e-3);

    session().enc_host = enc;
    velora::transformer_decoder::ClipDecoder d{
        session(), m->plan, m->weights.decoder(), velora::canary::decoder_config(m->hparams), "test", {}};
    ASSERT_EQ(velora::transformer_decoder::prepare_cache(d, 64, T, nullptr), VELORA_OK);
    ASSERT_EQ(velora::transformer_decoder::project_cross(d, T), VELORA_OK);
    // The forced sequence through one prompt pass with the full logits.
    const std::vector<int32_t> forced = tokens("forced");
    velora::canary::CanaryDecoderGraph g;
    velora::decode::PrefillHooks hooks;
    hooks.build = [&](ggml_context *ctx, int32_t n) {
        g = velora::canary::build_decoder_graph_kv(ctx, m->weights, m->hparams, session().kv, n, 0, T, false, true);
        return velora::decode::PrefillIO{g.graph, g.token_ids, g.pos_ids, g.causal_mask, nullptr, g.output, nullptr};
    };
    velora::decode::PrefillIO io;
    ASSERT_EQ(velora::decode::run_prompt_prefill(session(), {"canary", 4u << 20, 3, T}, hooks, forced, io), VELORA_OK);
    const std::vector<float> raw = canary_test::get_f32(ggml_graph_get_tensor(g.graph, "dec.logits_raw"));
    EXPECT_LT(velora_test::max_scaled_error(raw, golden("logits.f32")), 1e-3);
}

TEST_F(Reference, GreedyTokensMatchThroughBothStepRoutes) {
    const std::vector<float> audio = golden("audio.f32");
    const std::vector<int32_t> want = tokens("greedy");
    ASSERT_FALSE(want.empty());
    for (bool reusable : {false, true}) {
        SCOPED_TRACE(reusable ? "reusable step graph" : "per-token graphs");
        velora::graph_exec::testing::force_step_graph = reusable;
        velora_run_params rp = canary_test::params();
        rp.keep_special_tokens = true;
        const velora_status st = canary_test::run(s.get(), audio, rp);
        velora::graph_exec::testing::force_step_graph = false;
        ASSERT_EQ(st, VELORA_OK);
        EXPECT_EQ(s->result.raw_text, m->vocab.decode(want));
    }
}

} // namespace
