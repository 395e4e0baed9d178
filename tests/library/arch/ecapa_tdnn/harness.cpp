/*
 * Loads ECAPA fixtures through the library and runs the network graph on given mel frames, so that
 * tests can compare its inner tensors with a reference. Fixtures are written to a GGUF file first
 * and then read by the same load path as a model on disk. compute_graph() prepares the host
 * inputs, builds the graph, runs it and returns the tensors by name. The names and the tensors are
 * two lists matched by position.
 */
#include "harness.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "support/family_load.h"
#include "support/sched_compute.h"
#include "support/test_clips.h"

namespace ecapa_test {

using velora::ecapa_tdnn::EcapaGraph;
using velora::ecapa_tdnn::Model;
using velora_test::EcapaFixture;
using velora_test::EcapaProfile;

velora_status load(const std::string &path, ModelPtr &out, bool metadata_only) {
    return velora_test::load_through_library(path, out, metadata_only);
}

// The status is that of the load, run by the callback on the path of the written file; `out` is
// filled through the captured reference.
velora_status load_fixture(const EcapaFixture &fx, const EcapaFixture::Options &o, ModelPtr &out, bool metadata_only) {
    return velora_test::load_written(fx, o, "ecapa.gguf",
                                     [&](const std::string &path) { return load(path, out, metadata_only); });
}

// Built at the first call and kept until the program ends, so the reference stays valid across
// tests.
const EcapaFixture &tiny_fixture() {
    static const EcapaFixture fx(EcapaProfile::tiny());
    return fx;
}

const Model &tiny_model() {
    return velora_test::load_once<ModelPtr>([](ModelPtr &m) { load_fixture(tiny_fixture(), {}, m); });
}

SessionPtr new_session(const Model &model, int n_threads) {
    return velora_test::bound_session<velora::ecapa_tdnn::Session>(velora::ecapa_tdnn::k_langid_ops.new_session, model,
                                                                   n_threads);
}

std::vector<float> audio(size_t samples, uint32_t seed) {
    return velora_test::two_tones_in_noise(samples, seed, {0.3, 220.0}, {0.2, 1250.0, 0.5});
}

// The order must match the `outputs` array in compute_graph(), which pairs them by index; a new
// entry goes at the same place in both.
const std::vector<std::string> &graph_output_names() {
    static const std::vector<std::string> names = {
        "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out", "enc.blk.1.se.out",    "enc.blk.1.out",
        "enc.blk.2.out", "enc.blk.3.out",       "enc.mfa.out",        "enc.asp.attn_logits", "enc.asp.out",
        "enc.emb",       "cls.hidden",          "cls.logits_raw",
    };
    return names;
}

std::map<std::string, std::vector<float>> compute_graph(const Model &model, const std::vector<float> &mel_frames,
                                                        int32_t frames) {
    using namespace velora::ecapa_tdnn;
    std::vector<float> im2col;
    build_blk0_im2col(model.hparams, mel_frames, frames, im2col);
    std::vector<int32_t> idx[k_se_res2_blocks];
    // Entry b serves block b + 1. Block 0 needs no indices, as its reflection is already worked
    // into the im2col rows.
    for (int b = 0; b < k_se_res2_blocks; ++b)
        reflect_indices(frames, model.hparams.pad(b + 1), idx[b]);
    velora_test::SchedCompute sc(model.plan.backends, 2);
    ggml_context *ctx = sc.context(4u << 20);
    EcapaGraph g = build_graph(ctx, model, frames);
    const ggml_tensor *outputs[] = {g.blk0_out,     g.blk1_tdnn1,   g.blk1_res2, g.blk1_se,     g.block_out[0],
                                    g.block_out[1], g.block_out[2], g.mfa_out,   g.attn_logits, g.pooled,
                                    g.embedding,    g.hidden,       g.logits};
    // Without the output flag, ggml may reuse the memory of an inner tensor for a later node, and
    // the values read back would be wrong. The flag has to be set before the graph is allocated.
    // Tensors the graph did not keep are null.
    for (const ggml_tensor *t : outputs)
        if (t != nullptr) ggml_set_output(const_cast<ggml_tensor *>(t));
    std::map<std::string, std::vector<float>> out;
    // Inputs are filled in the callback because they have no backend memory until the graph has
    // been allocated.
    const bool ok = sc.run(g.graph, [&] {
        ggml_backend_tensor_set(g.mel_im2col, im2col.data(), 0, im2col.size() * sizeof(float));
        for (int b = 0; b < k_se_res2_blocks; ++b)
            ggml_backend_tensor_set(g.reflect_idx[b], idx[b].data(), 0, idx[b].size() * sizeof(int32_t));
        // One id for each res2 chunk. With a larger k_res2_scale the missing entries would
        // silently be zero.
        const int32_t ids[k_res2_scale] = {0, 1, 2, 3, 4, 5, 6, 7};
        ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
    });
    // A failed run gives an empty map, which callers can test for.
    if (!ok) return out;
    const std::vector<std::string> &names = graph_output_names();
    for (size_t i = 0; i < names.size(); ++i) {
        const ggml_tensor *t = outputs[i];
        // An absent tensor gets no entry, so callers must check for the name before reading it.
        if (t == nullptr) continue;
        // The byte count assumes that each output is F32.
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        out[names[i]] = std::move(v);
    }
    return out;
}

} // namespace ecapa_test
