// The timed runs of a diarizer over a recording: a diarize session on a thread count, one untimed
// run (thread teams and buffers come up), then one velora_diarize_run per benchmark iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_report.h"
#include "session.h"

namespace velora_bench {

// Per run: the wall seconds, the front-end and encoder milliseconds; and the segments of the last.
struct DiarizeRunTimes {
    double seconds = 0.0;
    double frontend_ms = 0.0;
    double encode_ms = 0.0;
    int32_t segments = 0;
};

// False after state.SkipWithError when the session cannot be made or a run fails.
inline bool time_diarize_runs(benchmark::State &state, velora_model *m, int threads, const std::vector<float> &pcm,
                              const velora_diarize_params &dp, DiarizeRunTimes &out) {
    velora_diarize_session_params sp;
    velora_diarize_session_params_init(&sp);
    sp.n_threads = threads;
    velora_diarize_session *s = nullptr;
    if (velora_diarize_session_init(m, &sp, &s) != VELORA_OK) {
        state.SkipWithError("session init failed");
        return false;
    }
    const int32_t n = static_cast<int32_t>(pcm.size());
    if (velora_diarize_run(s, pcm.data(), n, &dp) != VELORA_OK) {
        velora_diarize_session_free(s);
        state.SkipWithError("diarize failed");
        return false;
    }
    double seconds = 0.0, frontend_ms = 0.0, encode_ms = 0.0;
    for (auto _ : state) {
        s->frontend_us = 0;
        s->encode_us = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (velora_diarize_run(s, pcm.data(), n, &dp) != VELORA_OK) {
            velora_diarize_session_free(s);
            state.SkipWithError("diarize failed");
            return false;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frontend_ms += s->frontend_us / 1000.0;
        encode_ms += s->encode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    out.seconds = seconds / runs;
    out.frontend_ms = frontend_ms / runs;
    out.encode_ms = encode_ms / runs;
    out.segments = velora_diarize_n_segments(s);
    velora_diarize_session_free(s);
    return true;
}

// A diarizer's 60 s case: a tone under noise diarized with `ext` on the parameters; counters rtf, frontend_ms,
// encode_ms and segments, then the threads and the peak memory with the model file's size. range(0) is the
// thread count (0: every usable core).
inline void measure_diarize_60s(benchmark::State &state, velora_model *m, const std::string &model_path, void *ext) {
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = threads_or_all(state.range(0));
    const std::vector<float> pcm = tone_under_noise(60 * 16000);
    velora_diarize_params dp;
    velora_diarize_params_init(&dp);
    dp.ext = ext;
    DiarizeRunTimes t;
    if (!time_diarize_runs(state, m, threads, pcm, dp, t)) return;
    state.counters["rtf"] = t.seconds / 60.0;
    state.counters["frontend_ms"] = t.frontend_ms;
    state.counters["encode_ms"] = t.encode_ms;
    state.counters["segments"] = t.segments;
    report_threads_and_memory(state, threads, model_path);
}

} // namespace velora_bench
