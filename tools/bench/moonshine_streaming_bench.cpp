// moonshine_streaming at the smallest published geometry (6 + 6 layers, width 320, 8 heads, windows
// (16, 4) (16, 4) (16, 0) (16, 0) (16, 4) (16, 4), 32768 pieces, 4096 positions, F16 matrices, random
// weights), on one thread and on every core the process may use (VELORA_BENCH_THREADS sets other
// counts). Offline: a 60 s recording through velora_run, with the encoder and decoder times and the
// tokens decoded. Live: 5 s streamed through velora_stream_feed in 100 ms packets at the default
// 240 ms interval and finalised, with the cost of one second of live audio, the encoder's share of it
// and one decoded token over all the stream's re-decodes. The repetition guard is off, so that every
// decode runs to its token budget as PyTorch's generate does. VELORA_BENCH_MODEL runs another model file.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "bench_stage_runs.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_session.h"
#include "fixtures/moonshine_streaming/moonshine_streaming_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kOfflineSeconds = 60, kLiveSeconds = 5, kPacket = 1600;

using velora::moonshine_streaming::MoonshineStreamingSession;

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("moonshine-streaming-tiny.gguf"), [](const std::string &out) {
            return velora_test::MoonshineStreamingFixture(velora_test::MoonshineStreamingProfile::tiny(), 1).write(out);
        });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "moonshine_streaming");
}

// Argument: threads (0: every usable core).
void BM_MoonshineStreamingRun60s(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(kOfflineSeconds * 16000);
    const auto &ms = *static_cast<const MoonshineStreamingSession *>(s.get());
    if (!velora_bench::time_encode_decode_runs<MoonshineStreamingSession>(state, s.get(), pcm)) return;
    state.counters["tokens"] = static_cast<double>(ms.result.tokens.size());
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

// What one stream cost: its encoder and decoder times and the tokens all its decodes made.
struct LiveTimes {
    double encoder_ms = 0.0;
    double decoder_ms = 0.0;
    double tokens = 0.0;
    double decodes = 0.0;
};

bool live(velora_session *s, const std::vector<float> &pcm, LiveTimes &t) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    if (velora_stream_begin(s, &rp, &sp) != VELORA_OK) return false;
    const auto &ms = *static_cast<const MoonshineStreamingSession *>(s);
    int32_t decoded = 0;
    for (size_t at = 0; at < pcm.size(); at += kPacket) {
        if (velora_stream_feed(s, pcm.data() + at, kPacket, nullptr) != VELORA_OK) return false;
        if (ms.decoded_frames != decoded) {
            decoded = ms.decoded_frames;
            t.tokens += static_cast<double>(ms.result.tokens.size());
            t.decodes += 1.0;
        }
    }
    const int32_t before = ms.decoded_frames;
    if (velora_stream_finalize(s, nullptr) != VELORA_OK) return false;
    if (ms.decoded_frames != before) {
        t.tokens += static_cast<double>(ms.result.tokens.size());
        t.decodes += 1.0;
    }
    t.encoder_ms = ms.encode_us / 1000.0;
    t.decoder_ms = ms.decode_us / 1000.0;
    velora_stream_reset(s);
    return true;
}

void BM_MoonshineStreamingLive5s(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(kLiveSeconds * 16000);
    double per_s = 0.0, enc_ms = 0.0, tok_ms = 0.0, tokens = 0.0, decodes = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        LiveTimes t;
        if (!live(s.get(), pcm, t)) return state.SkipWithError("stream failed");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        per_s += ms / kLiveSeconds;
        enc_ms += t.encoder_ms / kLiveSeconds;
        tok_ms += t.decoder_ms / (t.tokens > 0 ? t.tokens : 1.0);
        tokens += t.tokens;
        decodes += t.decodes;
        state.SetIterationTime(ms / 1000.0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = per_s / runs;
    state.counters["encoder_ms_per_audio_s"] = enc_ms / runs;
    state.counters["ms_per_token"] = tok_ms / runs;
    state.counters["tokens"] = tokens / runs;
    state.counters["decodes"] = decodes / runs;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_MoonshineStreamingRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

BENCHMARK(BM_MoonshineStreamingLive5s)->Apply(velora_bench::over_threads_manual_time)->Iterations(1);

} // namespace
