// canary_qwen at the 2.5B-class geometry, random weights, F16 matrices (the decoder's also as Q8_0), on one thread and
// on every core the process may use (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the decoder kit at the decoder's geometry (28 layers, hidden 2048, 16 query and 8 key/value heads of
//   128, intermediate 6144, 151936 pieces, tied head): a 200-token prompt prefilled into an empty cache,
//   then greedy steps through the reusable step graph (the counter is the cost of one decoded token);
// - the FastConformer encoder and projection (32 blocks, width 1024, 8 heads, feed-forward 4096, 256
//   subsampling channels, 128 mels) on a 60 s recording through velora_run, in front of a one-layer
//   decoder scripted to end at once: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include "bench_encoder_pass.h"
#include "bench_llm_decoder.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <string>
#include <vector>

#include "fixtures/canary_qwen/canary_qwen_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPrompt = 200, kSteps = 32;

// The decoder cases: random weights on the CPU backend, F16 matrices or the same values quantized to Q8_0;
// a 200-token prompt prefilled, then 32 greedy steps.
[[maybe_unused]] const bool decoder_cases = velora_bench::register_decoder_cases(
    "CanaryQwen", {28, 2048, 6144, 16, 8, 128, 151936, 40960, true, true}, kPrompt, kSteps, false);

// The encoder model: the published encoder in front of a one-layer decoder of the same width on the
// fixture's vocabulary, scripted to end at once. Written once, unless VELORA_BENCH_MODEL names a file.
const std::string &encoder_model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("canary-qwen-encoder.gguf"), [](const std::string &out) {
            velora_test::CanaryQwenProfile p = velora_test::CanaryQwenProfile::encoder_2_5b();
            p.matrix_type = GGML_TYPE_F16;
            p.filler_pieces = 0;
            const velora_test::CanaryQwenFixture fx(p, 1);
            return fx.write(out, fx.scripted_silence());
        });
    return path;
}

// The front end and the encoder of a 60 s run. Argument: threads (0: every usable core).
void BM_CanaryQwenEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "canary_qwen");
    velora_bench::measure_encoder_60s(state, m, encoder_model_path());
}

BENCHMARK(BM_CanaryQwenEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

} // namespace
