// qwen3_asr at the 0.6B-class geometry, random weights, F16 matrices (the decoder's also as Q8_0), on
// one thread and on every core the process may use (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the audio-LLM decoder kit (28 layers, hidden 1024, 16 query and 8 key/value heads of 128,
//   intermediate 3072, 151936 pieces, tied head): a 200-token prompt prefilled into an empty cache
//   (timed alone), and greedy steps through the reusable step graph with the argmax on the device
//   after it (the counter is the cost of one decoded token, beside the prefill time);
// - the audio encoder (18 layers, width 896, 14 heads, feed-forward 3584, 480 convolution channels,
//   128 mels, 100-frame chunks) on a 60 s recording through velora_run, in front of a one-layer
//   decoder on a small vocabulary: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include "bench_encoder_pass.h"
#include "bench_llm_decoder.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/greedy.h"
#include "fixtures/qwen3_asr/qwen3_asr_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "session.h"
#include "support/temp_dir.h"

namespace {

namespace lm = velora::causal_lm;
namespace llm = velora::llm;

constexpr int kLayers = 28, kHidden = 1024, kInter = 3072, kHeads = 16, kKvHeads = 8, kHeadDim = 128;
constexpr int kVocab = 151936, kPrompt = 200, kSteps = 32;

// The decoder cases: random weights on the CPU backend, F16 matrices or the same values quantized to Q8_0
// (as tools/convert --type q8_0 stores them); the prefill alone, and one decoded token after it.
[[maybe_unused]] const bool decoder_cases = velora_bench::register_decoder_cases(
    "Qwen3Asr", {kLayers, kHidden, kInter, kHeads, kKvHeads, kHeadDim, kVocab, 65536, true, true}, kPrompt, kSteps,
    true);

// The encoder model: the 0.6B-class audio encoder before a one-layer decoder of the same width on the
// fixture's vocabulary. Written once, unless VELORA_BENCH_MODEL names a file.
const std::string &encoder_model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("qwen3-asr-encoder.gguf"), [](const std::string &out) {
            velora_test::Qwen3AsrProfile p = velora_test::Qwen3AsrProfile::compact();
            p.variant = "qwen3-asr-0.6b-encoder";
            p.num_mels = 128;
            p.n_window = 50;
            p.conv_channels = 480;
            p.enc_layers = 18;
            p.d_model = 896;
            p.enc_heads = 14;
            p.enc_ffn = 3584;
            p.use_encoder_bench_decoder();
            p.matrix_type = GGML_TYPE_F16;
            return velora_test::Qwen3AsrFixture(p, 1).write(out);
        });
    return path;
}

// The front end and the encoder of a 60 s run. Argument: threads (0: every usable core).
void BM_Qwen3AsrEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "qwen3_asr");
    velora_bench::measure_encoder_60s(state, m, encoder_model_path());
}

BENCHMARK(BM_Qwen3AsrEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

} // namespace
