// Debug dumps of a moonshine run: the encoder and first-token decoder taps are found in their graphs
// by name and written. The dump switch is read once per process, so the run happens in a fresh child
// process (gtest's re-executing death-test style).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_run.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using velora_test::MoonshineFixture;
using velora_test::MoonshineProfile;

using velora_test::exists;

TEST(MoonshineDump, EncoderAndDecoderTapsAreWrittenByName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            velora_test::TempDir dir;
            setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
            moonshine_test::ModelPtr m;
            if (moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact(), 18), {}, m) != VELORA_OK)
                std::exit(2);
            auto s = moonshine_test::session(*m, 1);
            const std::vector<float> pcm = moonshine_test::clip(16000, 3);
            velora_run_params rp;
            velora_run_params_init(&rp);
            velora::moonshine::moonshine_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &rp);
            int missing = 0;
            for (const char *name : {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out",
                                     "enc.conv3.out", "enc.block.0.out", "enc.final", "dec.token_emb", "dec.embed_sum",
                                     "dec.block.0.out", "dec.out_before_head", "dec.logits_raw", "dec.logits"}) {
                for (const char *ext : {".f32", ".json"}) {
                    if (exists(dir.file(std::string(name) + ext))) continue;
                    std::fprintf(stderr, "missing dump %s%s\n", name, ext);
                    ++missing;
                }
            }
            std::exit(missing == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
