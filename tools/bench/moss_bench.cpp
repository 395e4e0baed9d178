// moss at an assumed smallest geometry (a whisper-medium-sized encoder before a 0.6B-class Qwen3 decoder;
// no published configuration is at hand), random weights, F16 matrices (the decoder's also as Q8_0), on one thread and
// on every core the process may use (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the audio-LLM decoder kit moss decodes with (28 layers, hidden 1024, 16 query and 8 key/value heads of
//   128, intermediate 3072, 151936 pieces, tied head): a 200-token prompt prefilled into an empty cache
//   (timed alone), and greedy steps through the reusable step graph (the cost of one decoded token);
// - the whisper-style encoder (24 blocks, width 1024, 16 heads, feed-forward 4096, 128 mels, 30 s chunks)
//   and the adaptor (4 frames per audio token) on a 60 s recording through velora_run, in front of a
//   one-layer decoder scripted to end at once: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_encoder_pass.h"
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

// The decoder cases: random weights on the CPU backend, F16 matrices or the same values quantized to Q8_0;
// the prefill alone, and a 200-token prompt prefilled then 32 greedy steps.
[[maybe_unused]] const bool decoder_cases = velora_bench::register_decoder_cases(
    "Moss", {28, 1024, 3072, 16, 8, 128, 151936, 40960, true, true}, kPrompt, kSteps, true);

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
        p.use_encoder_bench_decoder();
        p.matrix_type = GGML_TYPE_F16;
        const velora_test::MossFixture fx(p, 1);
        return fx.write(out, fx.scripted_chain({"<|im_end|>"}));
    });
    return path;
}

// The front end, the encoder and the adaptor of a 60 s run. Argument: threads (0: every usable core).
void BM_MossEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "moss");
    velora_bench::measure_encoder_60s(state, m, encoder_model_path());
}

BENCHMARK(BM_MossEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

} // namespace
