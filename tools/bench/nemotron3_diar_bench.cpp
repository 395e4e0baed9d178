// The nemotron3 diarizer at a geometry of the published size class (18 transformer blocks of 512 over
// 128 stacked mels, a 192-wide head, F16 matrices, random weights): a 60 s recording diarized through
// velora_diarize_run with the very-high-latency preset (chunks of 340 encoder frames, right context
// 40, cache 264, FIFO 40), on the requested thread counts; the real-time factor, the front-end and
// encoder times, the peak resident memory of the process and the file's size.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_diarize.h"
#include "bench_model.h"
#include "bench_report.h"

#include <string>
#include <vector>

#include "fixtures/nemotron3_diar/nemotron3_fixture.h"
#include "session.h"
#include "support/temp_dir.h"

namespace {

std::string model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("nemotron3-diar.gguf"), [](const std::string &p) {
        return velora_test::Nemotron3Fixture(velora_test::Nemotron3Profile::published(), 1).write(p);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "nemotron3_diar");
}

void BM_Nemotron3Diarize60s(benchmark::State &state) {
    velora_nemotron3_diar_diarize_ext ext;
    velora_nemotron3_diar_diarize_ext_init(&ext);
    ext.preset = VELORA_NEMOTRON3_DIAR_PRESET_VERY_HIGH_LATENCY;
    velora_bench::measure_diarize_60s(state, model(), model_path(), &ext);
}

BENCHMARK(BM_Nemotron3Diarize60s)->Apply(velora_bench::over_threads_real_time)->Iterations(2);

} // namespace
