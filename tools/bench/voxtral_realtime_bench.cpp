// voxtral_realtime live: 60 s of audio streamed through velora_stream_feed in 100 ms packets (a pass
// every second, the default interval) and finalised, at the published widths (encoder 1280 wide with
// 32 heads of 64, decoder hidden 3072 with 32/8 heads of 128, intermediate 9216, 131072 pieces, F16
// matrices) and two encoder and two decoder layers, random weights, on one thread and on every core
// the process may use (VELORA_BENCH_THREADS sets other counts). Counters: the cost of one second of
// live audio, the front end with the stem and encoder per second, and one decoded token.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <chrono>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"
#include "arch/voxtral_realtime/voxtral_realtime_session.h"
#include "fixtures/voxtral_realtime/voxtral_realtime_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kSeconds = 60, kPacket = 1600;

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("voxtral-realtime-bench.gguf"), [](const std::string &out) {
            return velora_test::VoxtralRealtimeFixture(velora_test::VoxtralRealtimeProfile::bench(2, 2), 1).write(out);
        });
    return path;
}

// What a stream's stage counters say, read before the stream is reset.
struct StageTimes {
    double encoder_ms = 0.0; // front end, stem and encoder
    double decoder_ms = 0.0;
    double steps = 1.0;
};

// One stream over the recording; false when a call failed.
bool live(velora_session *s, const std::vector<float> &pcm, StageTimes &times) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    if (velora_stream_begin(s, &rp, &sp) != VELORA_OK) return false;
    for (size_t at = 0; at < pcm.size(); at += kPacket)
        if (velora_stream_feed(s, pcm.data() + at, kPacket, nullptr) != VELORA_OK) return false;
    const bool ok = velora_stream_finalize(s, nullptr) == VELORA_OK;
    const auto &st = static_cast<const velora::voxtral_realtime::Session &>(*s).stream;
    times.encoder_ms = (st.mel_us + st.conv_us + st.enc_us) / 1000.0;
    times.decoder_ms = st.dec_us / 1000.0;
    // Decoder steps: one per position after the prompt (its prefill counted with them).
    const int64_t prompt = velora::voxtral_realtime::prompt_length(st.delay);
    times.steps = static_cast<double>(st.dec_pos > prompt ? st.dec_pos - prompt : 1);
    velora_stream_reset(s);
    return ok;
}

// Argument: threads (0: every usable core).
void BM_VoxtralRealtimeLive60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(model_path(), "voxtral_realtime");
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(m, threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(kSeconds * 16000);
    double per_s = 0.0, enc_ms = 0.0, tok_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        StageTimes times;
        if (!live(s.get(), pcm, times)) return state.SkipWithError("stream failed");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        per_s += ms / kSeconds;
        enc_ms += times.encoder_ms / kSeconds;
        tok_ms += times.decoder_ms / times.steps;
        state.SetIterationTime(ms / 1000.0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = per_s / runs;
    state.counters["encoder_ms_per_audio_s"] = enc_ms / runs;
    state.counters["ms_per_token"] = tok_ms / runs;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_VoxtralRealtimeLive60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(1);

} // namespace
