/*
 * Turns a fixture into a loaded model, binds sessions to it and scores clips through k_turn_ops,
 * the same table the library uses. A second path, compute_stages, bypasses the session: it builds
 * the encoder and head graph directly from the model's weights and reads intermediate tensors
 * back. The tiny fixture and its model are shared by the whole process, so tests receive them as
 * const and keep changing state in their own sessions.
 */
#include "harness.h"

#include "common/whisper_encoder/graph.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/family_load.h"
#include "support/sched_compute.h"
#include "support/test_clips.h"

namespace smart_turn_test {

using velora::smart_turn::Model;
using velora_test::SmartTurnFixture;
using velora_test::SmartTurnProfile;

velora_status load(const std::string &path, ModelPtr &out, const velora_model_load_params *params) {
    return velora_test::load_through_library(path, out, params);
}

velora_status load_fixture(const SmartTurnFixture &fx, const SmartTurnFixture::Options &o, ModelPtr &out,
                           const velora_model_load_params *params) {
    return velora_test::load_written(fx, o, "smart_turn.gguf",
                                     [&](const std::string &path) { return load(path, out, params); });
}

const SmartTurnFixture &tiny_fixture() {
    // Built on the first call and kept until exit, so the returned reference stays valid for every
    // test.
    static const SmartTurnFixture fx(SmartTurnProfile::tiny());
    return fx;
}

const Model &tiny_model() {
    // Loaded from tiny_fixture(), so the model and the host network work from the same weights.
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) { load_fixture(tiny_fixture(), {}, m); });
}

SessionPtr new_session(const Model &model, int n_threads) {
    return velora_test::bound_session<velora::smart_turn::Session>(velora::smart_turn::k_turn_ops.new_session, model,
                                                                   n_threads);
}

velora_status score(velora::smart_turn::Session &s, const std::vector<float> &pcm, float &probability) {
    return velora::smart_turn::k_turn_ops.score_clip(&s, pcm.data(), static_cast<int64_t>(pcm.size()), &probability);
}

std::map<std::string, std::vector<float>> compute_stages(const Model &model, const std::vector<float> &mel_frames) {
    std::map<std::string, std::vector<float>> out;
    // The frame count follows from the length: 1600 values at 16 bins are 100 frames. A remainder
    // would be dropped by the integer division.
    const int frames = static_cast<int>(mel_frames.size() / static_cast<size_t>(model.encoder.num_mel_bins));
    velora_test::SchedCompute sc(model.plan.backends, 2);
    ggml_context *ctx = sc.context(8u << 20);
    // Passing the model's own encoder_flash makes this graph use the attention variant chosen at
    // load.
    const velora::whisper_encoder::EncoderGraph g =
        velora::whisper_encoder::build_encoder(ctx, model.weights, model.encoder, frames, model.encoder_flash);
    if (g.graph == nullptr) return out;
    velora::smart_turn::HeadDumps dumps;
    ggml_tensor *prob = velora::smart_turn::build_head(ctx, model, g.output, dumps);
    const std::pair<const char *, ggml_tensor *> stages[] = {{"enc.final", g.output},
                                                             {"head.pool_weights", dumps.pool_weights},
                                                             {"head.pooled", dumps.pooled},
                                                             {"head.logit", dumps.logit},
                                                             {"head.prob", prob}};
    for (const auto &st : stages) {
        // Marking a stage as output keeps the allocator from reusing its memory for later nodes;
        // otherwise the pooling weights could be overwritten before they are read. The expand call
        // then adds the head's nodes, which were created after the encoder graph was built.
        ggml_set_output(st.second);
        ggml_build_forward_expand(g.graph, st.second);
    }
    // The mel is uploaded in a callback because g.mel_in has no memory to write to until the graph
    // is allocated.
    if (!sc.run(g.graph,
                [&] { ggml_backend_tensor_set(g.mel_in, mel_frames.data(), 0, mel_frames.size() * sizeof(float)); }))
        return out;
    // Reached only after a successful run, so the map holds either all the stages or none. The
    // copy goes through the backend call, as the tensors may not lie in host memory.
    for (const auto &st : stages) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(st.second)));
        ggml_backend_tensor_get(st.second, v.data(), 0, v.size() * sizeof(float));
        out[st.first] = std::move(v);
    }
    return out;
}

std::vector<float> audio(size_t samples, uint32_t seed) {
    return velora_test::two_tones_in_noise(samples, seed, {0.3, 180.0, 0.0, 2.0}, {0.1, 1400.0, 0.3});
}

} // namespace smart_turn_test
