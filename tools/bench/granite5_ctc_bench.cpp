// granite_speech5_ctc at a geometry of the published model's size (16 conformer blocks of width 1024,
// 8 heads, feed-forward 4096, attention blocks of 200 frames, the frame rate halved at blocks 4 and 8,
// 80 mels with deltas, 16 384 CTC classes; random weights, F16 matrices): one 60 s recording
// transcribed through velora_run on one thread and on every core the process may use, with the
// front-end, encoder and decoder times, the peak resident memory and the model file's size.
// tools/reference/benchmark/families/granite_speech5_ctc.py times transformers' granite speech CTC
// encoder beside it.
#include <benchmark/benchmark.h>

#include "bench_audio.h"
#include "bench_model.h"
#include "bench_report.h"
#include "bench_session.h"
#include "bench_stage_runs.h"

#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_session.h"
#include "fixtures/granite5_ctc/granite5_ctc_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::string &model_path() {
    static velora_test::TempDir dir;
    static const std::string path = velora_bench::model_file(dir.file("granite5_ctc.gguf"), [](const std::string &out) {
        return velora_test::Granite5CtcFixture(velora_test::Granite5CtcProfile::published()).write(out);
    });
    return path;
}

velora_model *model() {
    static velora_model *m = nullptr;
    return velora_bench::load_once(m, model_path(), "granite_speech5_ctc");
}

// Argument: threads (0: every usable core).
void BM_Granite5CtcRun60s(benchmark::State &state) {
    const int threads = velora_bench::threads_or_all(state.range(0));
    const velora_bench::Session s = velora_bench::new_session(model(), threads);
    if (!s) return state.SkipWithError("model load or session init failed");
    const std::vector<float> pcm = velora_bench::tone_under_noise(60 * 16000);
    const auto tokens = [](const velora::granite5_ctc::Granite5CtcSession &fs) { return fs.result.tokens.size(); };
    if (!velora_bench::time_stage_runs<velora::granite5_ctc::Granite5CtcSession>(state, s.get(), pcm, tokens)) return;
    velora_bench::report_threads_and_memory(state, threads, model_path());
}

BENCHMARK(BM_Granite5CtcRun60s)->Apply(velora_bench::over_threads_real_time)->Iterations(2);

} // namespace
