// voxtral at the widths of the 3B model with fewer layers (eight helpers share the machine's memory),
// random weights, F16 matrices (the decoder's also as Q8_0), on one thread and on every core the process may use
// (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the decoder through the audio-LLM kit as voxtral drives it (2 of the 30 layers, hidden 3072, 32
//   query and 8 key/value heads of 128, intermediate 8192, 131072 pieces, no query/key norms, its own
//   output head): a 200-token prompt prefilled into an empty cache (timed alone), and greedy steps
//   through the reusable step graph with the argmax on the device (the counter is the cost of one
//   decoded token);
// - the audio encoder and projector (2 of the 32 layers, width 1280, 20 heads, feed-forward 5120,
//   128 mels, 30 s windows) on a 60 s recording through velora_run, in front of a one-layer decoder
//   scripted to answer at once: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_encoder_pass.h"
#include "bench_llm_decoder.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "fixtures/voxtral/voxtral_fixture.h"
#include "session.h"
#include "support/temp_dir.h"

namespace {

constexpr int kLayers = 2, kHidden = 3072, kInter = 8192, kHeads = 32, kKvHeads = 8, kHeadDim = 128;
constexpr int kVocab = 131072, kPrompt = 200, kSteps = 32;

// The decoder cases: random weights on the CPU backend, F16 matrices or the same values quantized to Q8_0
// (as tools/convert --type q8_0 stores them); the prefill alone, and one decoded token after it.
[[maybe_unused]] const bool decoder_cases = velora_bench::register_decoder_cases(
    "Voxtral", {kLayers, kHidden, kInter, kHeads, kKvHeads, kHeadDim, kVocab, 32768, false, false}, kPrompt, kSteps,
    true);

// Written once, unless VELORA_BENCH_MODEL names a file.
const std::string &encoder_model_path() {
    static velora_test::TempDir dir;
    static const std::string path =
        velora_bench::model_file(dir.file("voxtral-encoder.gguf"), [](const std::string &out) {
            velora_test::VoxtralProfile p = velora_test::VoxtralProfile::compact();
            p.variant = "voxtral-3b-encoder";
            p.num_mels = 128;
            p.enc_layers = 2;
            p.d_model = 1280;
            p.enc_heads = 20;
            p.enc_ffn = 5120;
            p.source_positions = 1500;
            p.window_samples = 480000;
            p.window_frames = 3000;
            p.dec_layers = 1;
            p.hidden = 256;
            p.intermediate = 256;
            p.matrix_type = GGML_TYPE_F16;
            const velora_test::VoxtralFixture fx(p, 1);
            return fx.write(out, fx.scripted_hello());
        });
    return path;
}

// The front end and the encoder of a 60 s run. Argument: threads (0: every usable core).
void BM_VoxtralEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "voxtral");
    velora_bench::measure_encoder_60s(state, m, encoder_model_path());
}

BENCHMARK(BM_VoxtralEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

} // namespace
