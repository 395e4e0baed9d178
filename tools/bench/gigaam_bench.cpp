// gigaam at the 240M-class geometry (a conformer of 16 blocks of width 768, 16 heads, feed-forward
// 3072, 64 mels, an RNN-T head with predictor and joint of 320; random weights, F16 matrices): one
// 60 s recording transcribed through velora_run (encoded in three windows) on one thread and on every
// core the process may use, with the front-end, encoder and decoder times, the peak resident memory
// and the model file's size. tools/reference/benchmark/families/gigaam.py times the same arithmetic
// in torch beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "bench_stage_runs.h"

#include <string>
#include <vector>

#include "arch/gigaam/gigaam_session.h"
#include "fixtures/gigaam/gigaam_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("gigaam.gguf"), [](const std::string &out) {
        return velora_test::GigaamFixture(velora_test::GigaamProfile::large_240m("rnnt")).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "gigaam");
}

// Argument: threads (0: every usable core).
void BM_GigaamRun60s(benchmark::State &state) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    const auto tokens = [](const velora::gigaam::GigaamSession &fs) { return fs.result.tokens.size(); };
    if (!velora_bench::time_stage_runs<velora::gigaam::GigaamSession>(state, s.get(), pcm, tokens)) return;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_GigaamRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(2);

} // namespace
