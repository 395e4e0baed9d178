/*
 * Turns cohere_v2 fixtures into files, metadata, bound weights, models and sessions, and makes
 * repeatable input signals for the tests. A fixture is first written to the scratch directory, and
 * the path it gets is what the other helpers take. bind_weights runs the load steps one by one and
 * hands back the separate pieces for graph tests, while load_model goes through the family's own
 * header and weight hooks. Failures come back as an empty path, a status or a null pointer, so the
 * calling test has to check them.
 */
#include "harness.h"

#include <cmath>

#include "arch.h"
#include "gguf.h"
#include "support/family_load.h"
#include "support/temp_dir.h"

namespace cohere_v2_test {
namespace {

velora_test::TempDir &scratch() {
    static velora_test::TempDir dir;
    return dir;
}

} // namespace

std::string write(const CohereV2Fixture &fx, const CohereV2Fixture::Options &o) {
    // The running number gives each fixture its own file, so a later write cannot replace one that
    // scripted_path still hands out.
    static int counter = 0;
    const std::string path = scratch().file("model" + std::to_string(counter++) + ".gguf");
    return fx.write(path, o) ? path : std::string();
}

velora_status read(const std::string &path, velora::cohere_v2::HParams &hp) {
    gguf_init_params ip{true, nullptr};
    gguf_context *g = gguf_init_from_file(path.c_str(), ip);
    if (g == nullptr) return VELORA_ERR_GGUF_LOAD;
    const velora_status st = velora::cohere_v2::read_hparams(g, hp);
    gguf_free(g);
    return st;
}

Bound::~Bound() {
    // Tensors derived from the weights go before the weight storage, and the context of the
    // weights themselves goes last.
    bn.release();
    if (pack_ctx != nullptr) ggml_free(pack_ctx);
    storage.reset();
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
}

std::unique_ptr<Bound> bind_weights(const std::string &path, bool pack) {
    auto b = std::make_unique<Bound>();
    if (read(path, b->hp) != VELORA_OK) return nullptr;
    gguf_context *g = velora::load_common::reopen_for_tensors(path, &b->weight_ctx, "cohere_v2");
    if (g == nullptr) return nullptr;
    velora_status st = velora::cohere_v2::build_weights(b->weight_ctx, b->hp, b->w);
    if (st == VELORA_OK) st = velora::load_common::init_backends(VELORA_BACKEND_CPU, nullptr, "cohere_v2", b->plan);
    if (st == VELORA_OK)
        st = velora::load_common::load_weights(path, g, b->weight_ctx, b->plan, nullptr, "cohere_v2", b->storage);
    // The GGUF context is freed on success and failure alike; from here on a failed status only
    // skips the remaining steps.
    gguf_free(g);
    if (st == VELORA_OK) st = velora::cohere_v2::prepare_batch_norm(b->w, b->hp, b->plan.primary, b->bn);
    if (st == VELORA_OK && pack) st = velora::cohere_v2::pack_weights(b->w, b->pack_ctx);
    return st == VELORA_OK ? std::move(b) : nullptr;
}

ModelPtr load_model(const std::string &path) {
    velora::Loader loader;
    if (loader.open(path.c_str()) != VELORA_OK) return nullptr;
    velora_model *out = nullptr;
    if (velora::cohere_v2::load_header(loader, nullptr, &out) != VELORA_OK) return nullptr;
    // Ownership is taken before the weights load, so a failure there still frees the model.
    ModelPtr m(static_cast<velora::cohere_v2::CohereV2Model *>(out));
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    p.backend = VELORA_BACKEND_CPU;
    if (velora::cohere_v2::load_weights(loader, &p, m.get()) != VELORA_OK) return nullptr;
    return m;
}

SessionPtr session(velora::cohere_v2::CohereV2Model &m, int kv_type, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(velora::cohere_v2::init_context, m, kv_type, n_ctx);
}

std::vector<float> clip(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed * 747796405u + 1u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        // Bits 8 to 23 of the generator give noise in [-0.5, 0.5), so samples stay within about
        // 0.325 of zero.
        const float noise = static_cast<float>((s >> 8) & 0xFFFF) / 65536.0f - 0.5f;
        v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f) + 0.05f * noise;
    }
    return v;
}

const std::string &scripted_path() {
    static const std::string path = [] {
        const CohereV2Fixture fx(CohereV2Profile::compact());
        return write(fx, fx.scripted_hello_world());
    }();
    return path;
}

std::vector<float> mel_values(int frames, int bins, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(frames) * static_cast<size_t>(bins));
    uint32_t s = seed * 2654435761u + 1u;
    for (float &x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>((s >> 8) & 0xFFFF) / 32768.0f - 1.0f;
    }
    return v;
}

} // namespace cohere_v2_test
