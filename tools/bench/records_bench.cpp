// Baseline: cost of reading a caller's run parameters over the defaults.
#include <benchmark/benchmark.h>

#include "records.h"

static void BM_ReadRunParams(benchmark::State &state) {
    velora_run_params caller;
    velora_run_params_init(&caller);
    for (auto _ : state) {
        velora_run_params copy = velora::default_run_params();
        benchmark::DoNotOptimize(velora::read_params(&caller, velora::k_min_run_params, copy));
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ReadRunParams);
