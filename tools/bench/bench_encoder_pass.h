// The front end and the encoder of a 60 s run of an audio-LLM family: a session on a thread count,
// one untimed run (thread teams and buffers come up), then one run per benchmark iteration whose
// front-end and encoder time the iteration reports as its own.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_report.h"
#include "bench_session.h"
#include "session.h"

namespace velora_bench {

// state.range(0): threads (0: every usable core). Register with over_threads_manual_time; the
// counters "frontend_ms" and "encode_ms" per run, then the threads and memory of `model_path`.
inline void measure_encoder_60s(benchmark::State &state, velora_model *m, const std::string &model_path) {
    const int threads = threads_or_all(state.range(0));
    const Session s = new_session(m, threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = tone_under_noise(60 * 16000);
    if (!run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
    double fe_ms = 0.0, enc_ms = 0.0;
    for (auto _ : state) {
        if (!run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
        fe_ms += s->frontend_us / 1000.0;
        enc_ms += s->encode_us / 1000.0;
        state.SetIterationTime(static_cast<double>(s->frontend_us + s->encode_us) / 1e6);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encode_ms"] = enc_ms / runs;
    report_threads_and_memory(state, threads, model_path);
}

} // namespace velora_bench
