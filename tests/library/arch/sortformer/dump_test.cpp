// The offline run's debug forward: with tensor dumps on and VELORA_SORTFORMER_OFFLINE_DUMP set, a
// whole-clip pass writes its taps and leaves the result alone; on a clip of one chunk its
// predictions are the run's (observed: equal to the last bit). The dump switch is read once per process, so the runs
// happen in a fresh child process (gtest's re-executing death-test style).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_session.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using velora::DiarizeProbs;
using velora::sortformer::k_diarize_ops;

using velora_test::read_f32;

// Exit code of the child: 0 when every check held, otherwise the number of the failed check.
int run_with_dumps() {
    velora_test::TempDir dir;
    setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
    velora_diarize_session_params sp;
    velora_diarize_session_params_init(&sp);
    sp.n_threads = 1;
    velora_diarize_session *s = nullptr;
    if (velora_diarize_session_init(&sortformer_test::compact_model(), &sp, &s) != VELORA_OK) return 2;
    // 0.4 s: 41 mel frames, one chunk of the fixture's 48 frames.
    const std::vector<float> pcm = sortformer_test::speech_like(0.4);
    auto run = [&](DiarizeProbs &out) {
        velora_diarize_params p;
        velora_diarize_params_init(&p);
        const velora_status st = k_diarize_ops.run(s, pcm.data(), static_cast<int>(pcm.size()), &p, out);
        s->release_scratch();
        return st;
    };
    DiarizeProbs plain, traced;
    if (run(plain) != VELORA_OK) return 3;
    if (!read_f32(dir.file("diar.preds_offline.f32")).empty()) return 4; // no forward without the switch
    setenv("VELORA_SORTFORMER_OFFLINE_DUMP", "", 1);
    if (run(traced) != VELORA_OK) return 5;
    velora_diarize_session_free(s);
    if (traced.probs != plain.probs || traced.n_frames != plain.n_frames) return 6;
    for (const char *name : {"enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out"})
        if (read_f32(dir.file(std::string(name) + ".f32")).empty()) {
            std::fprintf(stderr, "missing dump %s\n", name);
            return 7;
        }
    const std::vector<float> preds = read_f32(dir.file("diar.preds_offline.f32"));
    if (preds.size() != plain.probs.size()) {
        std::fprintf(stderr, "preds %zu values, run %zu\n", preds.size(), plain.probs.size());
        return 8;
    }
    for (size_t i = 0; i < preds.size(); ++i)
        if (std::fabs(preds[i] - plain.probs[i]) > 1e-6f) {
            std::fprintf(stderr, "preds[%zu] %g, run %g\n", i, preds[i], plain.probs[i]);
            return 9;
        }
    return 0;
}

TEST(SortformerDump, OfflineForwardWritesItsTapsAndChangesNoResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(run_with_dumps()), ::testing::ExitedWithCode(0), "");
}

} // namespace
