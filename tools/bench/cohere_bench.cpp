// Cohere at the published geometry (48 conformer blocks of width 1280, 8 decoder layers of width
// 1024, 16384 pieces, F16 matrices, random weights): a 60 s recording through velora_run on one
// thread and on every core the process may use, with the encoder and decoder times, the tokens
// decoded, the peak resident memory of the process and the model file's size. The session's context
// of 74 positions holds the prompt and 64 tokens, so that every run decodes the same count; the
// repetition guard is off. VELORA_BENCH_MODEL runs another cohere model file instead,
// VELORA_BENCH_THREADS other thread counts.
#include <benchmark/benchmark.h>

#include "bench_encdec.h"

#include <string>

#include "fixtures/cohere/cohere_fixture.h"

namespace {

constexpr int k_context = 74;

// Argument: threads (0: every usable core).
void BM_CohereRun60s(benchmark::State &state) {
    velora_bench::run_encdec_fixture_60s(
        state, "cohere.gguf", "cohere_asr",
        [](const std::string &out) {
            return velora_test::CohereFixture(velora_test::CohereProfile::published(), 1).write(out);
        },
        k_context, 10);
}

BENCHMARK(BM_CohereRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
