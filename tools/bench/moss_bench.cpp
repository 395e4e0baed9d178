// moss at an assumed smallest geometry (a whisper-medium-sized encoder before a 0.6B-class Qwen3 decoder;
// no published configuration is at hand), random weights, F16 matrices, on one thread and on every core the
// process may use (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the audio-LLM decoder kit moss decodes with (28 layers, hidden 1024, 16 query and 8 key/value heads of
//   128, intermediate 3072, 151936 pieces, tied head): a 200-token prompt prefilled into an empty cache
//   (timed alone), and greedy steps through the reusable step graph (the cost of one decoded token);
// - the whisper-style encoder (24 blocks, width 1024, 16 heads, feed-forward 4096, 128 mels, 30 s chunks)
//   and the adaptor (4 frames per audio token) on a 60 s recording through velora_run, in front of a
//   one-layer decoder scripted to end at once: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_llm_decoder.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <string>
#include <vector>

#include "fixtures/moss/moss_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPrompt = 200, kSteps = 32;

velora_bench::RandomDecoder &decoder() {
    static velora_bench::RandomDecoder d({28, 1024, 3072, 16, 8, 128, 151936, 40960});
    return d;
}

const std::string &encoder_model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("moss-encoder.gguf"), [](const std::string &out) {
        velora_test::MossProfile p = velora_test::MossProfile::compact();
        p.variant = "moss-encoder-bench";
        p.num_mels = 128;
        p.enc_layers = 24;
        p.d_model = 1024;
        p.enc_heads = 16;
        p.enc_ffn = 4096;
        p.chunk_samples = 30 * 16000;
        p.dec_layers = 1;
        p.hidden = 1024;
        p.intermediate = 1024;
        p.heads = 8;
        p.kv_heads = 4;
        p.head_dim = 128;
        p.matrix_type = GGML_TYPE_F16;
        const velora_test::MossFixture fx(p, 1);
        return fx.write(out, fx.scripted_chain({"<|im_end|>"}));
    });
    return path;
}

// The prefill alone. Argument: threads (0: every usable core).
void BM_MossPrefill200(benchmark::State &state) { velora_bench::measure_prefill(state, decoder(), kPrompt); }

// A 200-token prompt prefilled, then 32 greedy steps. Argument: threads (0: every usable core).
void BM_MossDecodeToken(benchmark::State &state) {
    velora_bench::measure_decode_token(state, decoder(), kPrompt, kSteps);
}

// The front end, the encoder and the adaptor of a 60 s run. Argument: threads (0: every usable core).
void BM_MossEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "moss");
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(m, threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    if (!velora_bench::run_to_end(s.get(), pcm)) return state.SkipWithError("run failed"); // untimed warm-up
    double fe_ms = 0.0, enc_ms = 0.0;
    for (auto _ : state) {
        if (!velora_bench::run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
        fe_ms += s->frontend_us / 1000.0;
        enc_ms += s->encode_us / 1000.0;
        state.SetIterationTime(static_cast<double>(s->frontend_us + s->encode_us) / 1e6);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frontend_ms"] = fe_ms / runs;
    state.counters["encode_ms"] = enc_ms / runs;
    velora_bench::report_threads_and_memory(state, threads, encoder_model_path());
}

BENCHMARK(BM_MossPrefill200)->Apply(velora_bench::over_threads_manual_time)->Iterations(3);

BENCHMARK(BM_MossEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

BENCHMARK(BM_MossDecodeToken)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
