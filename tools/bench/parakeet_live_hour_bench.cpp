// A live parakeet stream of 60 minutes fed in 100 ms packets, as a live client sends them, on the
// cache-aware fixture (the compact FastConformer with chunked_limited attention and an RNN-T head;
// seed 5 writes a token on most frames): the seconds that each 5-minute block of the recording takes
// to feed, per minute of audio. With every feed costing what it adds, the blocks stay level: the
// counters give each block, the first and last, their ratio, the whole stream and its text's size.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_report.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/parakeet/parakeet_fixture.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace {

constexpr int k_minutes = 60;
constexpr int k_block_minutes = 5;
constexpr size_t k_packet = 1600; // 100 ms
constexpr size_t k_minute = 60 * 16000;

std::string model_path() {
    static velora_test::TempDir dir;
    const std::string path = dir.file("parakeet-cache-aware.gguf");
    static const bool written =
        velora_test::ParakeetFixture(velora_test::ParakeetProfile::cache_aware(), 5).write(path);
    return written ? path : std::string();
}

void BM_ParakeetLiveHour(benchmark::State &state) {
    const std::string path = model_path();
    velora_model *m = nullptr;
    if (path.empty() || velora_model_load_file(path.c_str(), nullptr, &m) != VELORA_OK)
        return state.SkipWithError("model load failed");
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    velora_session *s = nullptr;
    if (velora_session_init(m, &sp, &s) != VELORA_OK) {
        velora_model_free(m);
        return state.SkipWithError("session init failed");
    }
    // One minute of the recording, fed again and again (the stream's position keeps moving on).
    const std::vector<float> minute = velora_bench::tone_under_noise(k_minute);
    std::vector<double> block_s(k_minutes / k_block_minutes, 0.0);
    double total_s = 0.0;
    size_t text_bytes = 0;
    for (auto _ : state) {
        velora_run_params rp;
        velora_run_params_init(&rp);
        velora_stream_params stp;
        velora_stream_params_init(&stp);
        if (velora_stream_begin(s, &rp, &stp) != VELORA_OK) return state.SkipWithError("stream begin failed");
        const auto t_stream = std::chrono::steady_clock::now();
        for (int minute_index = 0; minute_index < k_minutes; ++minute_index) {
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < minute.size(); i += k_packet) {
                velora_stream_update u;
                velora_stream_update_init(&u);
                if (velora_stream_feed(s, minute.data() + i, static_cast<int32_t>(k_packet), &u) != VELORA_OK)
                    return state.SkipWithError("stream feed failed");
            }
            block_s[static_cast<size_t>(minute_index / k_block_minutes)] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        if (velora_stream_finalize(s, nullptr) != VELORA_OK) return state.SkipWithError("stream finalize failed");
        total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t_stream).count();
        text_bytes = std::string(velora_full_text(s)).size();
        velora_stream_reset(s);
    }
    const double runs = static_cast<double>(state.iterations());
    for (size_t b = 0; b < block_s.size(); ++b) {
        char name[48];
        std::snprintf(name, sizeof name, "min_%02zu_%02zu_s_per_min", b * k_block_minutes, (b + 1) * k_block_minutes);
        state.counters[name] = block_s[b] / runs / k_block_minutes;
    }
    const double first = block_s.front() / runs / k_block_minutes, last = block_s.back() / runs / k_block_minutes;
    state.counters["first_s_per_min"] = first;
    state.counters["last_s_per_min"] = last;
    state.counters["last_over_first"] = first > 0.0 ? last / first : 0.0;
    state.counters["stream_s"] = total_s / runs;
    state.counters["text_KiB"] = static_cast<double>(text_bytes) / 1024.0;
    velora_bench::report_threads_and_memory(state, 1, path);
    velora_session_free(s);
    velora_model_free(m);
}

BENCHMARK(BM_ParakeetLiveHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
