// Moonshine at the published tiny geometry (6 + 6 layers, width 288, 8 heads with head width 36
// padded to 40, 32768 pieces, 194 positions, F16 matrices, random weights): a 60 s recording through
// velora_run on one thread and on every core the process may use, with the real-time factor, the
// encoder and decoder times, the peak resident memory of the process and the model file's size. The
// repetition guard is off, so that every run decodes the full 194 positions. VELORA_BENCH_MODEL runs
// another moonshine model file instead, VELORA_BENCH_THREADS other thread counts.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "bench_stage_runs.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_session.h"
#include "fixtures/moonshine/moonshine_fixture.h"
#include "support/temp_dir.h"

namespace {

// Written once, unless VELORA_BENCH_MODEL names a file.
const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("moonshine-tiny.gguf"), [](const std::string &out) {
            return velora_test::MoonshineFixture(velora_test::MoonshineProfile::tiny(), 1).write(out);
        });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "moonshine");
}

// Argument: threads (0: every usable core).
void BM_MoonshineRun60s(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    using velora::moonshine::MoonshineSession;
    if (!velora_bench::time_encode_decode_runs<MoonshineSession>(state, s.get(), pcm)) return;
    state.counters["positions"] = static_cast<const MoonshineSession *>(s.get())->kv.n_past[0];
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_MoonshineRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(2);

} // namespace
