// Canary at the 180M-class geometry (17 conformer blocks of width 512, a projection to 4 decoder
// layers of width 1024, 5248 pieces, F16 matrices, random weights): a 60 s recording through
// velora_run on one thread and on every core the process may use, with the encoder and decoder
// times, the tokens decoded, the peak resident memory of the process and the model file's size. The
// session's context of 74 positions holds the ten-token prompt and 64 tokens, so that every run
// decodes the same count; the repetition guard is off. VELORA_BENCH_MODEL runs another canary model
// file instead (tools/reference/bench canary converts the reference side's seeded checkpoint),
// VELORA_BENCH_THREADS other thread counts.
#include <benchmark/benchmark.h>

#include "bench_encdec.h"

#include <string>

#include "fixtures/canary/canary_fixture.h"

namespace {

constexpr int k_context = 74;
constexpr int k_prompt = 10;

// Argument: threads (0: every usable core).
void BM_CanaryRun60s(benchmark::State &state) {
    velora_bench::run_encdec_fixture_60s(
        state, "canary.gguf", "canary",
        [](const std::string &out) {
            return velora_test::CanaryFixture(velora_test::CanaryProfile::small_published(), 1).write(out);
        },
        k_context, k_prompt);
}

BENCHMARK(BM_CanaryRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
