// ECAPA-TDNN language identification at the published geometry (60 mels, block width 1024, MFA
// 3072, attention 128, SE 128, embedding 256, classifier 512, 107 labels; random weights): one 10 s
// clip scored through the language-id operations on one thread and on every core the process may
// use, with clips per second, the front-end and network times, the peak resident memory and the
// model file's size. tools/reference/ecapa_tdnn/bench.py times the PyTorch network beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/langid_session.h"
#include "fixtures/ecapa_tdnn/ecapa_fixture.h"
#include "support/temp_dir.h"

namespace {

velora_test::EcapaProfile published() {
    velora_test::EcapaProfile p;
    p.channels = 1024;
    p.se_channels = 128;
    p.attention_channels = 128;
    p.embedding_dim = 256;
    p.classifier_hidden = 512;
    p.codes.clear();
    p.names.clear();
    p.aliases.clear();
    for (int i = 0; i < 107; ++i) {
        p.codes.push_back("l" + std::to_string(i));
        p.names.push_back("Language " + std::to_string(i));
    }
    return p;
}

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("ecapa.gguf"), [](const std::string &out) {
        return velora_test::EcapaFixture(published()).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "ecapa_tdnn");
}

// Argument: threads (0: every usable core).
void BM_EcapaLangid10s(benchmark::State &state) {
    velora_model *m = model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &ops = velora::ecapa_tdnn::k_langid_ops;
    std::unique_ptr<velora_langid_session> base(ops.new_session());
    auto &s = static_cast<velora::ecapa_tdnn::Session &>(*base);
    s.model = m;
    s.n_threads = velora_bench::threads_or_all(state.range(0));
    const std::vector<float> pcm = velora_bench::tone_under_noise(10 * 16000);
    std::vector<float> scores;
    if (ops.run(&s, pcm.data(), static_cast<int>(pcm.size()), scores) != VELORA_OK)
        return state.SkipWithError("run failed");
    double seconds = 0.0, fe_ms = 0.0, enc_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ops.run(&s, pcm.data(), static_cast<int>(pcm.size()), scores) != VELORA_OK)
            return state.SkipWithError("run failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fe_ms += s.frontend_us / 1000.0;
        enc_ms += s.encode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["clips_per_s"] = runs / seconds;
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["network_ms"] = enc_ms / runs;
    velora_bench::report_threads_and_memory(state, s.n_threads, model_path());
}

BENCHMARK(BM_EcapaLangid10s)->Apply(velora_bench::over_threads_real_time)->Iterations(5);

} // namespace
