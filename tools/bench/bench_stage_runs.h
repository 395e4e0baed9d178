// The timed loop of the transcribing benchmarks whose sessions keep per-stage times: velora_run over
// the same recording each iteration, reported as the real-time factor, the front-end, encoder and
// decoder times and the tokens per run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench_session.h"
#include "velora.h"

namespace velora_bench {

// One untimed run first (thread teams and buffers come up), then the timed ones. `FamilySession`
// holds frontend_us, encode_us and decode_us of the last run; `tokens_of(session)` is its token
// count. False, with the state skipped, when a run fails.
template <class FamilySession, class TokensOf>
bool time_stage_runs(benchmark::State &state, velora_session *s, const std::vector<float> &pcm, TokensOf tokens_of) {
    const auto &fs = *static_cast<const FamilySession *>(s);
    const double audio_seconds = static_cast<double>(pcm.size()) / 16000.0;
    if (velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != VELORA_OK) {
        state.SkipWithError("run failed");
        return false;
    }
    double seconds = 0.0, fe_ms = 0.0, enc_ms = 0.0, dec_ms = 0.0, tokens = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != VELORA_OK) {
            state.SkipWithError("run failed");
            return false;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fe_ms += fs.frontend_us / 1000.0;
        enc_ms += fs.encode_us / 1000.0;
        dec_ms += fs.decode_us / 1000.0;
        tokens += static_cast<double>(tokens_of(fs));
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / runs / audio_seconds;
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["decode_ms"] = dec_ms / runs;
    state.counters["tokens"] = tokens / runs;
    return true;
}

// The same loop for an encoder-decoder session that keeps encode_us and decode_us: a run counts as
// done when it decoded to its end (run_to_end), and the counters are the real-time factor and the
// encoder and decoder times. False, with the state skipped, when a run fails.
template <class FamilySession>
bool time_encode_decode_runs(benchmark::State &state, velora_session *s, const std::vector<float> &pcm) {
    const auto &fs = *static_cast<const FamilySession *>(s);
    const double audio_seconds = static_cast<double>(pcm.size()) / 16000.0;
    if (!run_to_end(s, pcm)) {
        state.SkipWithError("run failed");
        return false;
    }
    double seconds = 0.0, enc_ms = 0.0, dec_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!run_to_end(s, pcm)) {
            state.SkipWithError("run failed");
            return false;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        enc_ms += fs.encode_us / 1000.0;
        dec_ms += fs.decode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / runs / audio_seconds;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["decode_ms"] = dec_ms / runs;
    return true;
}

} // namespace velora_bench
