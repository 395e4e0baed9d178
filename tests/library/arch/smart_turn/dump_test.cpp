// Debug dumps of a scored clip: the normalised window, every encoder stage and the head's pooling,
// logit and probability, each as raw floats with its description, holding what was computed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "host_reference.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using velora_test::exists;
using velora_test::read_f32;

double scaled_error(const std::vector<float> &got, const std::vector<double> &want) {
    if (got.size() != want.size()) return INFINITY;
    double e = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
        e = std::fmax(e, std::fabs(got[i] - want[i]) / (1.0 + std::fabs(want[i])));
    return e;
}

// Scores a clip with dumping on; 0 when every dump holds what was computed, else the failing check.
int score_with_dumps() {
    velora_test::TempDir dir;
    setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
    const auto &m = smart_turn_test::tiny_model();
    auto s = smart_turn_test::new_session(m);
    float p = 0.0f;
    if (smart_turn_test::score(*s, smart_turn_test::audio(9000), p) != VELORA_OK) return 2;
    const char *names[] = {"fe.window",         "enc.mel.in",      "enc.conv1.out",   "enc.conv2.out",
                           "enc.embed.out",     "enc.block.0.out", "enc.block.1.out", "enc.final",
                           "head.pool_weights", "head.pooled",     "head.logit",      "head.prob"};
    int missing = 0;
    for (const char *name : names)
        for (const char *ext : {".f32", ".json"})
            if (!exists(dir.file(std::string(name) + ext))) {
                std::fprintf(stderr, "missing dump %s%s\n", name, ext);
                ++missing;
            }
    if (missing != 0) return 3;
    if (read_f32(dir.file("fe.window.f32")) != s->window) return 4;
    if (read_f32(dir.file("enc.mel.in.f32")) != s->mel_frames) return 5;
    const smart_turn_test::HostStages want =
        smart_turn_test::host_forward(smart_turn_test::tiny_fixture(), s->mel_frames);
    if (scaled_error(read_f32(dir.file("enc.final.f32")), want.encoder) > 2e-4) return 6;
    if (scaled_error(read_f32(dir.file("head.pool_weights.f32")), want.pool_weights) > 1e-5) return 7;
    if (scaled_error(read_f32(dir.file("head.pooled.f32")), want.pooled) > 1e-4) return 8;
    if (read_f32(dir.file("head.prob.f32")) != std::vector<float>{p}) return 9;
    return 0;
}

// The dump switch is read once per process: the dumping clip is scored in a child.
TEST(SmartTurnDump, EveryStageIsWrittenWithWhatWasComputed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(score_with_dumps()), ::testing::ExitedWithCode(0), "");
}

} // namespace
