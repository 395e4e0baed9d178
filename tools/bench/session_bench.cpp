// What a session costs beside the model it shares, on the whisper tiny geometry with random F16
// weights: making and freeing a session, making and freeing its compute backends (done once, at its
// first computation), a fresh session's first 1 s run against a warm session's, and the resident
// memory that each of 8 sessions adds after a run ("rss_per_session_MiB").
#include <benchmark/benchmark.h>

#include "bench_audio.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "session_backends.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace {

// Loads one small model on first use and measures what separate sessions add to it in time and
// memory. Helpers make a session, push one second of audio through it and read the process's
// resident memory, and the benchmarks combine them. A failed load leaves the static pointer null,
// so the next benchmark tries again. The loaded model stays for the whole process, because every
// benchmark here borrows it.
velora_model *tiny_model() {
    static velora_test::TempDir dir;
    static velora_model *model = nullptr;
    if (model != nullptr) return model;
    const std::string path = dir.file("tiny.gguf");
    if (!velora_test::WhisperFixture(velora_test::WhisperProfile::tiny(), GGML_TYPE_F16, 1).write_gguf(path))
        return nullptr;
    if (velora_model_load_file(path.c_str(), nullptr, &model) != VELORA_OK) model = nullptr;
    return model;
}

// Returns null when init fails; otherwise the caller owns the session and must release it with
// velora_session_free.
velora_session *new_session(velora_model *model, int threads) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    velora_session *s = nullptr;
    return velora_session_init(model, &sp, &s) == VELORA_OK ? s : nullptr;
}

// One greedy run of a second of audio; true when it ran.
bool run_second(velora_session *s) {
    // Static, so the signal is generated on the first call only and later runs do not pay for it.
    static const std::vector<float> pcm = velora_bench::tone_under_noise(16000);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.language = "en";
    velora_whisper_run_ext ext;
    velora_whisper_run_ext_init(&ext);
    // A zero increment leaves no higher temperature to fall back to, so poor output from random
    // weights does not set off repeated decodes.
    ext.temperature_inc = 0.0f;
    rp.ext = &ext;
    const velora_status st = velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    // Random weights can give endless or repeating text. The computation has still taken place, so
    // these two statuses count as a run.
    return st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION;
}

// statm counts in pages: the first field is the total size, the second the resident part. With
// 4096-byte pages, 25600 resident pages give 100 MiB. If the file cannot be read, both stay 0 and
// so does the result.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Nothing is run between init and free, so the backends made at the first computation are not in
// this time.
void BM_SessionInitFree(benchmark::State &state) {
    velora_model *m = tiny_model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    for (auto _ : state) {
        velora_session *s = new_session(m, 1);
        if (s == nullptr) return state.SkipWithError("session init failed");
        velora_session_free(s);
    }
}

void BM_SessionBackends(benchmark::State &state) {
    velora_model *m = tiny_model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const auto &plan = static_cast<const velora::whisper::WhisperModel *>(m)->plan;
    for (auto _ : state) {
        // Declared inside the loop, so destroying the backends is timed along with making them.
        velora::BackendPlan own;
        if (!velora::init_session_backends(plan, own, "bench")) return state.SkipWithError("backends failed");
        benchmark::DoNotOptimize(own.primary);
    }
}

// Argument: 1 a new session for every run (its first computation included), 0 one warm session.
void BM_SessionRun1s(benchmark::State &state) {
    velora_model *m = tiny_model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    const bool fresh = state.range(0) != 0;
    velora_session *warm = fresh ? nullptr : new_session(m, 1);
    // The warm session does its first computation here, before timing starts.
    if (!fresh && (warm == nullptr || !run_second(warm))) return state.SkipWithError("warm-up failed");
    for (auto _ : state) {
        velora_session *s = fresh ? new_session(m, 1) : warm;
        if (s == nullptr || !run_second(s)) return state.SkipWithError("run failed");
        // The fresh figure therefore covers init, first run and free.
        if (fresh) velora_session_free(s);
    }
    velora_session_free(warm);
}

void BM_SessionResident(benchmark::State &state) {
    velora_model *m = tiny_model();
    if (m == nullptr) return state.SkipWithError("model load failed");
    // All 8 sessions stay alive until the second reading, so a growth of 80 MiB reports 10 per
    // session.
    constexpr int k_sessions = 8;
    double added = 0.0;
    for (auto _ : state) {
        std::vector<velora_session *> sessions;
        const double before = resident_mib();
        for (int i = 0; i < k_sessions; ++i) {
            sessions.push_back(new_session(m, 1));
            if (sessions.back() == nullptr || !run_second(sessions.back())) return state.SkipWithError("run failed");
        }
        // Memory must be read before the sessions are freed below.
        added += (resident_mib() - before) / k_sessions;
        for (velora_session *s : sessions)
            velora_session_free(s);
    }
    state.counters["rss_per_session_MiB"] = added / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SessionInitFree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionBackends)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionRun1s)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration only: the allocator may keep freed memory, and a second pass reusing it would show
// too little growth.
BENCHMARK(BM_SessionResident)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
