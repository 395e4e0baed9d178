// cohere_v2 at the published model's widths (12 conformer blocks of width 1024, 4 decoder layers of
// width 1024 with 16 query and 8 key/value heads, 16384 pieces, F16 matrices, random weights): a
// 60 s recording through velora_run (two long-form pieces, word alignment included) on one thread and
// on every core the process may use, with the encoder and decoder times, the peak resident memory of
// the process and the model file's size. The session's context of 68 positions holds the prompt and
// at most 64 tokens a piece. VELORA_BENCH_MODEL runs another cohere_v2 model file instead,
// VELORA_BENCH_THREADS other thread counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_encdec.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_stage_runs.h"
#include "fixtures/cohere_v2/cohere_v2_fixture.h"
#include "session.h"
#include "support/temp_dir.h"

namespace {

constexpr int k_context = 68;

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("cohere_v2.gguf"), [](const std::string &out) {
        return velora_test::CohereV2Fixture(velora_test::CohereV2Profile::published(), 1).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    if (m == nullptr) m = velora_bench::load_model(model_path(), "cohere_v2");
    return m;
}

// Argument: threads (0: every usable core).
void BM_CohereV2Run60s(benchmark::State &state) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::session_with_context(model(), threads, k_context);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    if (!velora_bench::time_encode_decode_runs<velora_session>(state, s.get(), pcm)) return;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_CohereV2Run60s)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
