#include "harness.h"

#include "support/family_load.h"
#include "support/test_clips.h"

namespace funasr_test {

namespace fn = velora::funasr_nano;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, fn::load_header, fn::load_weights);
}

velora_status load_fixture(const FunAsrNanoFixture &fx, const FunAsrNanoFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "fn.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(fn::FunAsrNanoModel &m, int32_t n_ctx, int32_t kv_type) {
    return velora_test::one_thread_session<SessionPtr>(fn::init_context, m, kv_type, n_ctx);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::tone_in_gaussian_noise(n, seed); }

velora_run_params run_params(const char *language) { return velora_test::run_params_in(language); }

} // namespace funasr_test
