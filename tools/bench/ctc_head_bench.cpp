// The CTC kit at a 60 s input: the host head of the transducer kit (the product of 750 encoder frames
// of width 512 with 1025 classes, log-softmax, greedy argmax and collapse) on one thread and on four,
// its product alone, and the greedy collapse over logits a graph made (with and without confidences).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/ctc/ctc_greedy.h"
#include "common/nn/sgemm_kernel.h"
#include "common/transducer/host_decoder.h"
#include "velora.h"

namespace {

constexpr int k_frames = 750, k_width = 512, k_classes = 1025;

std::vector<float> uniform(size_t n, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v)
        x = u(rng);
    return v;
}

velora::transducer::HostDecoderWeights &head() {
    static velora::transducer::HostDecoderWeights w;
    if (w.ctc_w.empty()) {
        w.ctc_n_classes = k_classes;
        w.ctc_blank = k_classes - 1;
        w.ctc_d_enc = k_width;
        w.ctc_w = uniform(static_cast<size_t>(k_classes) * k_width, 0.08f, 1);
        w.ctc_b = uniform(k_classes, 0.1f, 2);
    }
    return w;
}

// Args: threads.
void BM_CtcHead(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    velora_log_set(velora_log_cb_disabled, nullptr); // the head's debug line per run
    const std::vector<float> enc = uniform(static_cast<size_t>(k_frames) * k_width, 1.0f, 3);
    std::vector<velora::transducer::TdtToken> out;
    for (auto _ : state) {
        out.clear();
        if (velora::transducer::decode_ctc_greedy(head(), enc.data(), k_frames, k_width, threads, out) != VELORA_OK)
            return state.SkipWithError("decode_ctc_greedy failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["tokens"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CtcHead)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The head's product alone, on one thread.
void BM_CtcHeadProduct(benchmark::State &state) {
    if (!velora::ops::packed_sgemm_available()) return state.SkipWithError("no AVX-512 on this CPU");
    const std::vector<float> enc = uniform(static_cast<size_t>(k_frames) * k_width, 1.0f, 3);
    std::vector<float> logits(static_cast<size_t>(k_frames) * k_classes);
    const velora::ops::WeightColumns w{reinterpret_cast<const char *>(head().ctc_w.data()), k_width * sizeof(float), 1,
                                       false};
    for (auto _ : state) {
        velora::ops::packed_sgemm(enc.data(), k_width, 0, w, logits.data(), k_classes, k_frames, k_classes, k_width,
                                  false);
        benchmark::DoNotOptimize(logits.data());
    }
}
BENCHMARK(BM_CtcHeadProduct)->Unit(benchmark::kMillisecond);

// The collapse over raw logits. Args: confidences (0/1).
void BM_CtcCollapse(benchmark::State &state) {
    std::vector<float> logits = uniform(static_cast<size_t>(k_frames) * k_classes, 4.0f, 4);
    velora::ctc::GreedyOptions o;
    o.blank = 0;
    o.log_softmax = false;
    o.confidences = state.range(0) != 0;
    std::vector<velora::ctc::Emission> out;
    for (auto _ : state) {
        out.clear();
        velora::ctc::greedy_collapse(logits.data(), k_frames, k_classes, o, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["tokens"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CtcCollapse)->ArgName("confidences")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
