/*
 * Turns fixtures into loaded parakeet models and runs them for the family tests. load passes a
 * file to the family's header and weights hooks; load_fixture writes that file first and then goes
 * through load. compact_model builds on compact_fixture, and both keep their results in
 * function-local maps keyed by head name, so a repeated call returns the same object.
 * offline_encoder starts from a loaded model, builds an encoder graph, fills its inputs and reads
 * back the output.
 */
#include "harness.h"

#include <map>

#include "arch.h"
#include "arch/parakeet/encoder_graph.h"
#include "support/family_load.h"
#include "support/temp_dir.h"

namespace parakeet_test {

using velora::parakeet::ParakeetModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only, const velora_model_load_params *params) {
    return velora_test::load_through_hooks(path, out, header_only, params, velora::parakeet::parakeet_load_header,
                                           velora::parakeet::parakeet_load_weights);
}

velora_status load_fixture(const velora_test::ParakeetFixture &fx, const velora_test::ParakeetFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "p.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

velora_status Library::run(const std::vector<float> &pcm, const velora_run_params *p) {
    // The defaults are a local, which is enough because they are needed only until velora_run
    // returns.
    velora_run_params d;
    velora_run_params_init(&d);
    return velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), p != nullptr ? p : &d);
}

velora_test::ParakeetFixture::Options speaker_kernel_options(const velora_test::SortformerProfile *diarizer) {
    velora_test::ParakeetFixture::Options o;
    const bool embed = diarizer != nullptr;
    const velora_test::SortformerProfile profile = embed ? *diarizer : velora_test::SortformerProfile::compact();
    // Captures by value, since the returned options outlive both this call and possibly the
    // caller's profile.
    o.edit = [embed, profile](velora_test::GgufFixture &f) {
        velora_test::ParakeetFixture::add_speaker_kernel(f);
        if (embed) {
            f.set_bool("stt.parakeet.diarizer.embedded", true);
            velora_test::SortformerFixture(profile).add_to(f, "sortformer.", false, {});
        }
    };
    return o;
}

std::vector<float> noise(double seconds, uint32_t seed) {
    // The product is truncated to whole samples: 0.5 s gives 8000 values.
    return velora_test::random_values(static_cast<size_t>(seconds * 16000), seed, 0.3f);
}

const velora_test::ParakeetFixture &compact_fixture(const std::string &head) {
    // Map nodes do not move on insertion, so references handed out for one head stay valid when
    // another is added.
    static std::map<std::string, velora_test::ParakeetFixture> fixtures;
    auto it = fixtures.find(head);
    if (it == fixtures.end())
        it = fixtures.emplace(head, velora_test::ParakeetFixture(velora_test::ParakeetProfile::compact(head))).first;
    return it->second;
}

const ParakeetModel &compact_model(const std::string &head) {
    static std::map<std::string, ModelPtr> models;
    ModelPtr &m = models[head];
    if (m == nullptr) load_fixture(compact_fixture(head), {}, m);
    return *m;
}

} // namespace parakeet_test

namespace parakeet_test {

std::vector<float> offline_encoder(const ParakeetModel &m, const std::vector<float> &mel, int n_frames) {
    Compute compute(m);
    velora::parakeet::EncoderBuild b = velora::parakeet::build_encoder_graph(
        compute.context(), m.weights, m.hparams, n_frames, GGML_TYPE_COUNT, m.backend_name.c_str(), 1, false, false, 0);
    if (b.graph == nullptr) return {};
    const bool ok = compute.run(b.graph, [&] {
        set_f32(b.mel_in, mel);
        std::vector<float> pos, inv;
        // The table length comes from the built graph's own tensor, which keeps pos the size that
        // pos_emb holds.
        velora::parakeet::fill_pos_table(pos, inv, m.hparams.d_model, static_cast<int>(b.pos_emb->ne[1]),
                                         b.geometry.centre);
        set_f32(b.pos_emb, pos);
        // A graph built without a mask input has a null attn_mask, and then there is nothing to
        // fill.
        if (b.attn_mask != nullptr) set_f32(b.attn_mask, velora::parakeet::attention_mask_values(b, m.hparams));
    });
    return ok ? get_f32(b.output) : std::vector<float>{};
}

} // namespace parakeet_test
