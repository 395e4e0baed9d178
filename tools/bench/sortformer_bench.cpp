// Sortformer at the published 4-speaker streaming geometry (a 17-block, 512-wide FastConformer over
// 128 mels, an 18-layer, 192-wide transformer, F16 matrices, random weights): a 60 s recording
// diarized through velora_diarize_run with the helper's preset (very high latency) and with the
// model's own streaming defaults, on one thread and on every core the process may use; the
// real-time factor, the front-end and encoder times, the peak resident memory of the process and the file's size.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_diarize.h"
#include "bench_model.h"
#include "bench_report.h"

#include <string>
#include <vector>

#include "fixtures/sortformer/sortformer_fixture.h"
#include "session.h"
#include "support/temp_dir.h"

namespace {

// Written once by a child process, so that the writer's memory does not count in the peak.
std::string model_path() {
    static velora_test::TempDir dir;
    return velora_bench::written_by_child(dir.file("sortformer-4spk.gguf"), [](const std::string &path) {
        return velora_test::SortformerFixture(velora_test::SortformerProfile::streaming_4spk(), 1).write(path);
    });
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "sortformer");
}

// Arguments: threads (0: every usable core), preset (velora_sortformer_preset).
void BM_SortformerDiarize60s(benchmark::State &state) {
    velora_sortformer_diarize_ext ext;
    velora_sortformer_diarize_ext_init(&ext);
    ext.preset = static_cast<uint32_t>(state.range(1));
    velora_bench::measure_diarize_60s(state, model(), model_path(), &ext);
}

BENCHMARK(BM_SortformerDiarize60s)
    ->ArgNames({"threads", "preset"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
