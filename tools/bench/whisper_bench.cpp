// Whisper graphs with random F16 weights at the tiny and base geometries: the encoder over one 30 s
// window and one decoder step over the KV cache, on one thread and on all cores, with the peak
// resident memory of the process (getrusage) as a counter; and whole runs of a 60 s recording at the
// tiny geometry through velora_run, with their real-time factor, front-end time, tokens decoded and
// time per token. VELORA_BENCH_MODEL replaces the fixtures with one model file, VELORA_BENCH_THREADS
// the thread counts.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arch/whisper/graphs.h"
#include "arch/whisper/perf.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_session.h"
#include "fixtures/gguf_fixture.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "ggml.h"
#include "sched_graph.h"
#include "support/temp_dir.h"
#include "teardown.h"
#include "threads.h"

namespace {

using velora::whisper::WhisperModel;
using velora_test::WhisperProfile;

// A model file of one geometry (0 tiny, 1 base) with its matrices in one type (or the file that
// VELORA_BENCH_MODEL names), written on first use.
std::string model_file(int geometry, ggml_type type) {
    static velora_test::TempDir dir;
    const std::string path = dir.file(std::string(geometry == 0 ? "tiny-" : "base-") + ggml_type_name(type) + ".gguf");
    return velora_bench::model_file(path, [&](const std::string &out) {
        const velora_test::WhisperFixture fx(geometry == 0 ? WhisperProfile::tiny() : WhisperProfile::base(), type, 1);
        return fx.write_gguf(out);
    });
}

// The matrix type of the benchmarks that take one as their last argument (a ggml type id).
ggml_type weight_type(const benchmark::State &state, int arg) { return static_cast<ggml_type>(state.range(arg)); }

// One loaded model per geometry and matrix type, kept for the whole run.
const WhisperModel *model_for(int geometry, ggml_type type = GGML_TYPE_F16) {
    static std::map<std::pair<int, int>, velora_model *> models;
    velora_model *&m = models[{geometry, static_cast<int>(type)}];
    if (m == nullptr) m = velora_bench::load_model(model_file(geometry, type), "whisper");
    return static_cast<const WhisperModel *>(m);
}

// A scheduler over the model's backends with the thread count applied, and a compute context.
struct Runner {
    Runner(const WhisperModel &m, int threads) {
        std::vector<ggml_backend_t> backends = m.plan.backends;
        sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
        applied = velora::configure_sched_n_threads(sched, threads);
        ggml_init_params params = {64u << 20, nullptr, true};
        ctx = ggml_init(params);
    }
    ~Runner() {
        ggml_free(ctx);
        velora::safe_sched_free(sched);
    }
    bool alloc(ggml_cgraph *g) {
        ggml_backend_sched_reset(sched);
        return velora::alloc_sched_graph(sched, g, "whisper", 0, -1);
    }
    bool compute(ggml_cgraph *g) { return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS; }

    ggml_backend_sched_t sched = nullptr;
    ggml_context *ctx = nullptr;
    int applied = 0;
};

int threads_of(const benchmark::State &state) { return velora_bench::threads_or_all(state.range(1)); }

void set_f16(ggml_tensor *t, const std::vector<float> &v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

// Arguments: geometry (0 tiny, 1 base), threads (0: all cores), attention form (1 fused, 0 softmax),
// matrix type.
void BM_WhisperEncoder30s(benchmark::State &state) {
    const WhisperModel *m = model_for(static_cast<int>(state.range(0)), weight_type(state, 3));
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = threads_of(state);
    Runner r(*m, threads);
    const int frames = 3000;
    const auto g = velora::whisper::build_encoder_graph(r.ctx, m->weights, m->hparams, frames, state.range(2) != 0);
    if (g.graph == nullptr || !r.alloc(g.graph)) return state.SkipWithError("encoder graph failed");
    const std::vector<float> mel = velora_test::random_values(static_cast<size_t>(frames) * 80, 3, 1.0f);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // One untimed run: the thread team and the compute buffer's pages come up.
    if (!r.compute(g.graph)) return state.SkipWithError("compute failed");
    for (auto _ : state) {
        if (!r.compute(g.graph)) return state.SkipWithError("compute failed");
    }
    velora_bench::report_threads_and_memory(state, r.applied);
}

// One token through the reusable step graph (span 256) against a 1500-frame cross cache, at
// positions 4 to 67 in turn. Arguments: geometry, threads, matrix type.
void BM_WhisperDecoderStep(benchmark::State &state) {
    const WhisperModel *m = model_for(static_cast<int>(state.range(0)), weight_type(state, 2));
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = threads_of(state);
    Runner r(*m, threads);
    const int D = m->hparams.decoder.d_model, T = 1500, max_n_kv = 256;
    velora::decode::EncoderOutput enc;
    velora::decode::EncDecKvCache kv;
    if (!velora::decode::enc_out_init(enc, m->plan.primary, D, T, "whisper") ||
        !velora::decode::kv_cache_init(kv, m->plan.primary, m->hparams.decoder.max_target_positions, T, D,
                                       m->hparams.decoder.n_layers, GGML_TYPE_F16, "whisper"))
        return state.SkipWithError("cache init failed");
    const std::vector<float> e = velora_test::random_values(static_cast<size_t>(D) * T, 4, 1.0f);
    ggml_backend_tensor_set(enc.tensor, e.data(), 0, e.size() * sizeof(float));
    const auto cross = velora::whisper::build_cross_kv_graph(r.ctx, m->weights, m->hparams, kv, enc.tensor, T);
    if (cross.graph == nullptr || !r.alloc(cross.graph) || !r.compute(cross.graph))
        return state.SkipWithError("cross graph failed");
    ggml_reset(r.ctx);
    const auto step = velora::whisper::build_step_graph(r.ctx, m->weights, m->hparams, kv, max_n_kv, T, true);
    if (step.graph == nullptr || !r.alloc(step.graph)) return state.SkipWithError("step graph failed");
    std::vector<float> cross_mask(static_cast<size_t>(kv.n_cross_rows), -1e9f);
    std::fill(cross_mask.begin(), cross_mask.begin() + T, 0.0f);
    ggml_backend_tensor_set(step.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
    std::vector<float> mask(static_cast<size_t>(max_n_kv), -INFINITY);
    std::fill(mask.begin(), mask.begin() + 4, 0.0f);
    const int32_t first_token = 1000, first_pos = 4;
    const int64_t first_row = 4;
    ggml_backend_tensor_set(step.token_id, &first_token, 0, sizeof first_token);
    ggml_backend_tensor_set(step.pos_id, &first_pos, 0, sizeof first_pos);
    ggml_backend_tensor_set(step.kv_idx, &first_row, 0, sizeof first_row);
    set_f16(step.self_mask, mask);
    if (!r.compute(step.graph)) return state.SkipWithError("compute failed"); // untimed warm-up
    int pos = 4;
    for (auto _ : state) {
        if (pos >= 68) {
            pos = 4;
            std::fill(mask.begin() + 4, mask.end(), -INFINITY);
        }
        const int32_t token = 1000 + pos, position = pos;
        const int64_t row = pos;
        mask[static_cast<size_t>(pos)] = 0.0f;
        ggml_backend_tensor_set(step.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(step.pos_id, &position, 0, sizeof position);
        ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
        set_f16(step.self_mask, mask);
        if (!r.compute(step.graph)) return state.SkipWithError("compute failed");
        std::vector<float> logits(static_cast<size_t>(m->hparams.decoder.vocab_size));
        ggml_backend_tensor_get(step.output, logits.data(), 0, logits.size() * sizeof(float));
        benchmark::DoNotOptimize(logits.data());
        ++pos;
    }
    velora_bench::report_threads_and_memory(state, r.applied);
}

// A 60 s recording (a tone under noise) through velora_run on the tiny geometry: log-mel, two
// 30 s windows, the decoder with its timestamp rules and checks. Random weights decode to some
// length, so beside the real-time factor the counters give the tokens chosen per run (every step and
// every attempt's first token) and the decode time per token. Arguments: threads (0: all cores),
// ladder (1: the default temperature fallback, 0: one temperature).
void BM_WhisperRun60s(benchmark::State &state) {
    const WhisperModel *m = model_for(0);
    if (m == nullptr) return state.SkipWithError("model load failed");
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : velora::hardware_concurrency();
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    velora_session *s = nullptr;
    if (velora_session_init(const_cast<WhisperModel *>(m), &sp, &s) != VELORA_OK)
        return state.SkipWithError("session init failed");
    std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.language = "en";
    velora_whisper_run_ext ext;
    velora_whisper_run_ext_init(&ext);
    ext.seed = 1;
    if (state.range(1) == 0) ext.temperature_inc = 0.0f;
    rp.ext = &ext;
    const auto &w = *static_cast<velora::whisper::WhisperSession *>(s);
    double seconds = 0.0, tokens = 0.0, decode_us = 0.0;
    for (auto _ : state) {
        const int64_t t0 = velora::now_us();
        if (velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != VELORA_OK) {
            velora_session_free(s);
            return state.SkipWithError("run failed");
        }
        seconds += static_cast<double>(velora::now_us() - t0) / 1e6;
        tokens += w.perf.timers[velora::whisper::perf_step_compute].count +
                  w.perf.timers[velora::whisper::perf_prompt_compute].count;
        decode_us += static_cast<double>(w.decode_us);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / runs / 60.0;
    state.counters["frontend_ms"] = static_cast<double>(s->frontend_us) / 1000.0;
    state.counters["windows"] = w.perf.n_windows;
    state.counters["tokens"] = tokens / runs;
    state.counters["us_per_token"] = tokens > 0 ? decode_us / tokens : 0.0;
    velora_bench::report_threads_and_memory(state, threads);
    velora_session_free(s);
}

BENCHMARK(BM_WhisperRun60s)
    ->ArgNames({"threads", "ladder"})
    ->ArgsProduct({velora_bench::thread_counts({1, 0}), {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_WhisperEncoder30s)
    ->ArgNames({"base", "threads", "flash", "type"})
    ->ArgsProduct(
        {{0, 1}, velora_bench::thread_counts({1, 4, 8, 0}), {1}, {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_Q8_0}})
    ->ArgsProduct({{0, 1}, velora_bench::thread_counts({1, 4, 8}), {0}, {GGML_TYPE_F16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_WhisperDecoderStep)
    ->ArgNames({"base", "threads", "type"})
    ->ArgsProduct({{0, 1}, velora_bench::thread_counts({1, 4, 8, 0}), {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_Q8_0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
