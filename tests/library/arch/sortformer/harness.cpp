#include "harness.h"

#include <cmath>

#include "arch.h"
#include "support/temp_dir.h"

namespace sortformer_test {

using velora::sortformer::SortformerModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    out.reset();
    velora::Loader loader;
    velora_status st = loader.open(path.c_str());
    if (st != VELORA_OK) return st;
    velora_model *m = nullptr;
    st = velora::sortformer::sortformer_load_header(loader, nullptr, &m);
    if (st != VELORA_OK) return st;
    ModelPtr model(static_cast<SortformerModel *>(m));
    if (!header_only) {
        st = velora::sortformer::sortformer_load_weights(loader, nullptr, model.get());
        if (st != VELORA_OK) return st;
    }
    out = std::move(model);
    return VELORA_OK;
}

velora_status load_fixture(const velora_test::SortformerFixture &fx, const velora_test::SortformerFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    velora_test::TempDir dir;
    const std::string path = dir.file("s.gguf");
    if (!fx.write(path, o)) return VELORA_ERR_FILE_NOT_FOUND;
    return load(path, out, header_only);
}

const velora_test::SortformerFixture &compact_fixture() {
    static const velora_test::SortformerFixture fx(velora_test::SortformerProfile::compact());
    return fx;
}

SortformerModel &compact_model() {
    static ModelPtr m;
    if (m == nullptr) load_fixture(compact_fixture(), {}, m);
    return *m;
}

std::vector<float> speech_like(double seconds, uint32_t seed) {
    const size_t n = static_cast<size_t>(seconds * 16000.0);
    std::vector<float> pcm = velora_test::random_values(n, seed, 0.1f);
    for (size_t i = 0; i < n; ++i)
        pcm[i] += 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 180.0 * static_cast<double>(i) / 16000.0));
    return pcm;
}

} // namespace sortformer_test
