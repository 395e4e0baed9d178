// qwen3_asr at the 0.6B-class geometry, random weights, F16 matrices, on one thread and on every core
// the process may use (VELORA_BENCH_THREADS sets other counts), with the resident memory:
// - the audio-LLM decoder kit (28 layers, hidden 1024, 16 query and 8 key/value heads of 128,
//   intermediate 3072, 151936 pieces, tied head): a 200-token prompt prefilled into an empty cache
//   (timed alone), and greedy steps through the reusable step graph with the argmax on the device
//   after it (the counter is the cost of one decoded token, beside the prefill time);
// - the audio encoder (18 layers, width 896, 14 heads, feed-forward 3584, 480 convolution channels,
//   128 mels, 100-frame chunks) on a 60 s recording through velora_run, in front of a one-layer
//   decoder on a small vocabulary: the counters are the front-end and the encoder times.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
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

// Random F16 weights of the decoder on the CPU backend, made once.
struct Decoder {
    ggml_backend_t backend = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    llm::DecoderView view;

    Decoder() {
        backend = ggml_backend_cpu_init();
        ggml_init_params ip{static_cast<size_t>(kLayers * 16 + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        std::vector<std::pair<ggml_tensor *, float>> fill;
        auto mat = [&](int din, int dout) {
            ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, din, dout);
            fill.push_back({t, 1.0f / std::sqrt(static_cast<float>(din))});
            return t;
        };
        auto norm = [&](int n) {
            ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            fill.push_back({t, -1.0f});
            return t;
        };
        view.token_embd = view.output = mat(kHidden, kVocab);
        view.output_norm = norm(kHidden);
        for (int l = 0; l < kLayers; ++l) {
            lm::BlockView b;
            b.attn_norm = norm(kHidden);
            b.ffn_norm = norm(kHidden);
            b.wq = mat(kHidden, kHeads * kHeadDim);
            b.wk = mat(kHidden, kKvHeads * kHeadDim);
            b.wv = mat(kHidden, kKvHeads * kHeadDim);
            b.wo = mat(kHeads * kHeadDim, kHidden);
            b.q_norm = norm(kHeadDim);
            b.k_norm = norm(kHeadDim);
            b.gate_up = mat(kHidden, 2 * kInter);
            b.down = mat(kInter, kHidden);
            view.blocks.push_back(b);
        }
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // Filled a slice at a time, so that no host copy of a whole matrix counts in the peak.
        constexpr size_t k_slice = size_t{1} << 20;
        for (auto &f : fill) {
            const size_t n = static_cast<size_t>(ggml_nelements(f.first));
            for (size_t at = 0; at < n; at += k_slice) {
                const size_t len = std::min(k_slice, n - at);
                if (f.first->type == GGML_TYPE_F32) {
                    std::vector<float> v(len);
                    for (float &x : v)
                        x = 1.0f + 0.1f * u(rng);
                    ggml_backend_tensor_set(f.first, v.data(), at * sizeof(float), len * sizeof(float));
                } else {
                    std::vector<ggml_fp16_t> v(len);
                    for (ggml_fp16_t &x : v)
                        x = ggml_fp32_to_fp16(f.second * u(rng));
                    ggml_backend_tensor_set(f.first, v.data(), at * sizeof(ggml_fp16_t), len * sizeof(ggml_fp16_t));
                }
            }
        }
        view.params.n_heads = kHeads;
        view.params.n_kv_heads = kKvHeads;
        view.params.head_dim = kHeadDim;
        view.params.rope_n_ctx_orig = 65536;
        view.params.rms_eps = 1e-6f;
        view.params.rope_freq_base = 1000000.0f;
        view.hidden = kHidden;
        view.vocab = kVocab;
    }
};

Decoder &decoder() {
    static Decoder d;
    return d;
}

// A session over the decoder with `threads` threads and the fixed 200-token prompt.
struct Prefill {
    explicit Prefill(Decoder &d, int threads) : d(d) {
        s.n_threads = threads;
        s.sched = ggml_backend_sched_new(&d.backend, nullptr, 1, 16384, false, true);
        ggml_backend_cpu_set_n_threads(d.backend, threads);
        prompt.resize(kPrompt);
        for (int i = 0; i < kPrompt; ++i)
            prompt[static_cast<size_t>(i)] = (i * 7919) % kVocab;
        sp.ids = prompt.data();
        sp.n_tokens = kPrompt;
        po.flash = true;
    }
    // An empty cache, then the prompt through it: 0 or a failing status.
    velora_status run(llm::PrefillOutcome &out) {
        if (velora_status st = s.prepare_cache(d.backend, 1024, shape, "bench")) return st;
        return llm::run_prefill(s, d.view, s.kv, sp, po, "bench", 64u << 20, out);
    }

    Decoder &d;
    llm::AudioLlmSession s;
    std::vector<int32_t> prompt;
    llm::SplicedPrompt sp;
    llm::PrefillOpts po;
    const llm::KvShape shape{kHeadDim, kKvHeads, kLayers};
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The prefill alone (the cache is cleared outside the timed span). Argument: threads (0: every
// usable core).
void BM_Qwen3AsrPrefill200(benchmark::State &state) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    Prefill p(decoder(), threads);
    llm::PrefillOutcome pre;
    if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed"); // untimed warm-up
    for (auto _ : state) {
        if (p.s.prepare_cache(p.d.backend, 1024, p.shape, "bench") != VELORA_OK) return state.SkipWithError("cache");
        const auto t0 = std::chrono::steady_clock::now();
        if (llm::run_prefill(p.s, p.d.view, p.s.kv, p.sp, p.po, "bench", 64u << 20, pre) != VELORA_OK)
            return state.SkipWithError("prefill failed");
        state.SetIterationTime(ms_since(t0) / 1000.0);
    }
    velora_bench::report_threads_and_memory(state, threads);
}

// Argument: threads (0: every usable core).
void BM_Qwen3AsrDecodeToken(benchmark::State &state) {
    setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
    const int threads = velora_bench::threads_or_all(state.range(0));
    Prefill p(decoder(), threads);
    llm::GreedyConfig g;
    g.budget = kSteps + 1;
    g.n_kv = 1024;
    g.kv_cap = 1024;
    g.backend = p.d.backend;
    g.flash = true;
    g.step_caller = "bench step";
    g.run_caller = "bench";
    double per_token_ms = 0.0, prefill_ms = 0.0;
    int runs = 0;
    for (auto _ : state) {
        llm::PrefillOutcome pre;
        const auto t0 = std::chrono::steady_clock::now();
        if (p.run(pre) != VELORA_OK) return state.SkipWithError("prefill failed");
        prefill_ms += ms_since(t0);
        std::vector<int32_t> tokens{pre.first_token};
        llm::Stop stop;
        llm::GreedyStats st;
        const auto t1 = std::chrono::steady_clock::now();
        if (llm::run_greedy(p.s, p.d.view, p.s.kv, g, tokens, stop, &st) != VELORA_OK)
            return state.SkipWithError("decode failed");
        per_token_ms += (ms_since(t1) - st.build_us / 1000.0) / std::max(st.steps, 1);
        ++runs;
    }
    state.counters["ms_per_token"] = per_token_ms / runs;
    state.counters["prefill_ms"] = prefill_ms / runs;
    velora_bench::report_threads_and_memory(state, threads);
}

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
            p.dec_layers = 1;
            p.hidden = 1024;
            p.intermediate = 1024;
            p.heads = 8;
            p.kv_heads = 4;
            p.head_dim = 128;
            p.matrix_type = GGML_TYPE_F16;
            return velora_test::Qwen3AsrFixture(p, 1).write(out);
        });
    return path;
}

// The front end and the encoder of a 60 s run. Argument: threads (0: every usable core).
void BM_Qwen3AsrEncoder60s(benchmark::State &state) {
    static velora_model *m = velora_bench::load_model(encoder_model_path(), "qwen3_asr");
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(m, threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    // One untimed run: thread teams and buffers come up.
    if (!velora_bench::run_to_end(s.get(), pcm)) return state.SkipWithError("run failed");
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

BENCHMARK(BM_Qwen3AsrPrefill200)->Apply(velora_bench::over_threads_manual_time)->Iterations(3);

BENCHMARK(BM_Qwen3AsrEncoder60s)->Apply(velora_bench::over_threads_manual_time)->Iterations(2);

BENCHMARK(BM_Qwen3AsrDecodeToken)->Apply(velora_bench::over_threads_real_time)->Iterations(1);

} // namespace
