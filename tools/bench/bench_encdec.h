// The 60 s run of a conformer encoder-decoder family (cohere, canary): a session whose context holds
// the prompt and a fixed count of tokens, a run through velora_run on a thread count, with the
// encoder and decoder times, the tokens decoded, the peak resident memory and the model file's size.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "common/transformer_decoder/encdec_session.h"
#include "support/temp_dir.h"

namespace velora_bench {

inline Session session_with_context(velora_model *m, int threads, int n_ctx) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (m == nullptr || velora_session_init(m, &sp, &s) != VELORA_OK) s = nullptr;
    return Session(s, velora_session_free);
}

// state.range(0): threads (0: every usable core). The repetition guard is off, so that every run
// decodes n_ctx - prompt_len tokens.
inline void run_encdec_60s(benchmark::State &state, velora_model *m, const std::string &model_path, int n_ctx,
                           int prompt_len) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = threads_or_all(state.range(0));
    const Session s = session_with_context(m, threads, n_ctx);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = tone_under_noise(60 * 16000);
    const auto &es = *static_cast<velora::transformer_decoder::EncDecSession *>(s.get());
    if (!run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
    double seconds = 0.0, enc_ms = 0.0, dec_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        enc_ms += es.encode_us / 1000.0;
        dec_ms += es.decode_us / 1000.0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / runs / 60.0;
    state.counters["encode_ms"] = enc_ms / runs;
    state.counters["decode_ms"] = dec_ms / runs;
    state.counters["tokens"] = es.kv.n_past[0] - prompt_len;
    report_threads_and_memory(state, threads, model_path);
}

// run_encdec_60s over the model file of the benchmark: VELORA_BENCH_MODEL when set, else `file` in a
// scratch directory written once by `write`; the model of architecture `arch` loaded once.
inline void run_encdec_fixture_60s(benchmark::State &state, const char *file, const char *arch,
                                   const std::function<bool(const std::string &)> &write, int n_ctx, int prompt_len) {
    static velora_test::TempDir dir;
    static const std::string path = model_file(dir.file(file), write);
    static velora_model *m = nullptr;
    run_encdec_60s(state, load_once(m, path, arch), path, n_ctx, prompt_len);
}

} // namespace velora_bench
