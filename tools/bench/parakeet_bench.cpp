// Parakeet at the 110M-class FastConformer geometry (17 blocks, width 512, TDT head with a 640-wide
// predictor and joint, random weights, F16 or F32 matrices): a 60 s recording through velora_run on
// one thread and on every core the process may use, with the real-time factor, the front-end, encoder
// and decoder times, the tokens emitted, the peak resident memory of the process and the model file's
// size. VELORA_BENCH_MODEL runs another parakeet model file instead (a CTC one too), VELORA_BENCH_THREADS
// other thread counts.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "bench_stage_runs.h"

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "fixtures/parakeet/parakeet_fixture.h"
#include "support/temp_dir.h"

namespace {

// Written once per matrix type (f32: 0 F16 matrices, 1 F32), unless VELORA_BENCH_MODEL names a file.
std::string model_path(int f32) {
    static velora_test::TempDir dir;
    const std::string path = dir.file(f32 != 0 ? "parakeet-110m-f32.gguf" : "parakeet-110m-f16.gguf");
    return velora_bench::model_file(path, [&](const std::string &out) {
        velora_test::ParakeetProfile p = velora_test::ParakeetProfile::small_110m("tdt");
        if (f32 != 0) p.matrix_type = p.pointwise_type = GGML_TYPE_F32;
        return velora_test::ParakeetFixture(p, 1).write(out);
    });
}

velora_model *model(int f32) {
    static velora_model *m[2] = {nullptr, nullptr};
    if (m[f32] == nullptr) m[f32] = velora_bench::load_model(model_path(f32), "parakeet");
    return m[f32];
}

// The cores this process may run on (taskset), not the machine's.
// Arguments: threads (0: every usable core), f32 (1: F32 matrices).
void BM_ParakeetRun60s(benchmark::State &state) {
    const int f32 = state.range(1) != 0 ? 1 : 0;
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(f32), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    const auto tokens = [](const velora::parakeet::ParakeetSession &fs) { return fs.raw_tokens.size(); };
    if (!velora_bench::time_stage_runs<velora::parakeet::ParakeetSession>(state, s.get(), pcm, tokens)) return;
    velora_bench::report_threads_and_memory(state, threads, model_path(f32));
}

BENCHMARK(BM_ParakeetRun60s)
    ->ArgNames({"threads", "f32"})
    ->ArgsProduct({velora_bench::thread_counts({1, 0}), {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
