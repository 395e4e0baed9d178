#include "harness.h"

#include <cmath>
#include <random>

#include "arch.h"
#include "support/temp_dir.h"

namespace qwen3_asr_test {

using velora::qwen3_asr::QwenAsrModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    out.reset();
    velora::Loader loader;
    velora_status st = loader.open(path.c_str());
    if (st != VELORA_OK) return st;
    velora_model *m = nullptr;
    st = velora::qwen3_asr::load_header(loader, nullptr, &m);
    if (st != VELORA_OK) {
        delete m;
        return st;
    }
    ModelPtr model(static_cast<QwenAsrModel *>(m));
    if (!header_only) {
        st = velora::qwen3_asr::load_weights(loader, nullptr, model.get());
        if (st != VELORA_OK) return st;
    }
    out = std::move(model);
    return VELORA_OK;
}

velora_status load_fixture(const velora_test::Qwen3AsrFixture &fx, const velora_test::Qwen3AsrFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    velora_test::TempDir dir;
    const std::string path = dir.file("m.gguf");
    if (!fx.write(path, o)) return VELORA_ERR_FILE_NOT_FOUND;
    return load(path, out, header_only);
}

SessionPtr session(QwenAsrModel &m, int kv_type, int n_ctx) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (velora::qwen3_asr::init_context(&m, &sp, &s) != VELORA_OK) return nullptr;
    return SessionPtr(s);
}

velora::qwen3_asr::QwenAsrSession &qs(const SessionPtr &s) {
    return static_cast<velora::qwen3_asr::QwenAsrSession &>(*s);
}

std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
    return v;
}

} // namespace qwen3_asr_test
