// Cohere at the published geometry (48 conformer blocks of width 1280, 8 decoder layers of width
// 1024, 16384 pieces, F16 matrices, random weights): a 60 s recording through velora_run on one
// thread and on every core the process may use, with the encoder and decoder times, the tokens
// decoded, the peak resident memory of the process and the model file's size. The session's context
// of 74 positions holds the prompt and 64 tokens, so that every run decodes the same count; the
// repetition guard is off. VELORA_BENCH_MODEL runs another cohere model file instead,
// VELORA_BENCH_THREADS other thread counts.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "bench_stage_runs.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/cohere/cohere_session.h"
#include "fixtures/cohere/cohere_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int k_context = 74;

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("cohere.gguf"), [](const std::string &out) {
        return velora_test::CohereFixture(velora_test::CohereProfile::published(), 1).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    if (m == nullptr) m = velora_bench::load_model(model_path(), "cohere_asr");
    return m;
}

velora_bench::Session session_with_context(velora_model *m, int threads) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = k_context;
    velora_session *s = nullptr;
    if (m == nullptr || velora_session_init(m, &sp, &s) != VELORA_OK) s = nullptr;
    return velora_bench::Session(s, velora_session_free);
}

// Argument: threads (0: every usable core).
void BM_CohereRun60s(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = session_with_context(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    using velora::cohere::CohereSession;
    if (!velora_bench::time_encode_decode_runs<CohereSession>(state, s.get(), pcm)) return;
    state.counters["tokens"] = static_cast<const CohereSession *>(s.get())->kv.n_past[0] - 10;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_CohereRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
