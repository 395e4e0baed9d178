// Debug dumps of a moss run: every encoder, adaptor, prefill and eighth-step tap is written with its
// stage, and the eighth step's logits are the ones that chose the ninth token. The dump switch is read
// once per process, so the run happens in a fresh child process (gtest's re-executing death-test style).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "arch/moss/run_parts.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using velora_test::MossFixture;
using velora_test::MossProfile;

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Problems with the dump pair of `name`: a missing file, or a record without the stage.
int check_pair(const velora_test::TempDir &dir, const std::string &name, const std::string &stage) {
    int bad = 0;
    if (!velora_test::exists(dir.file(name + ".f32"))) {
        std::fprintf(stderr, "missing dump %s.f32\n", name.c_str());
        ++bad;
    }
    const std::string json = slurp(dir.file(name + ".json"));
    if (json.find("\"stage\": \"" + stage + "\"") == std::string::npos) {
        std::fprintf(stderr, "dump %s.json lacks stage %s\n", name.c_str(), stage.c_str());
        ++bad;
    }
    return bad;
}

// The run in the child: 0 when every tap is there, else the first failure's code.
int dump_run() {
    velora_test::TempDir dir;
    setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
    // Ten letters before the end token: the eighth step runs and picks "i".
    static const MossFixture fx(MossProfile::compact());
    const MossFixture::Options o = fx.scripted_chain({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "<|im_end|>"});
    moss_test::ModelPtr m;
    if (moss_test::load_fixture(fx, o, m) != VELORA_OK) return 2;
    moss_test::SessionPtr s = moss_test::session(*m);
    const std::vector<float> pcm = moss_test::clip(16000);
    if (velora::moss::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr) != VELORA_OK) return 3;
    if (s->result.raw_text != "abcdefghij") return 4;
    const std::vector<std::pair<std::string, std::string>> taps = {
        {"enc.mel.in", "frontend.mel.norm"},          {"enc.pos_add.out", "enc.pos_add"},
        {"enc.block.0.out", "enc.block.0"},           {"enc.block.1.out", "enc.block.last"},
        {"enc.ln_post.out", "enc.ln_post"},           {"enc.merge.out", "enc.merge"},
        {"enc.adaptor.out", "enc.adaptor"},           {"dec.token_emb", "dec.token_emb"},
        {"dec.audio_injected", "dec.audio_injected"}, {"dec.block.0.out", "dec.block.0"},
        {"dec.block.1.out", "dec.block.last"},        {"dec.out_before_head", "dec.out_before_head"},
        {"dec.logits_raw", "dec.logits_raw"},         {"dec.logits_raw.gen8", "dec.logits_raw.gen"},
    };
    int bad = 0;
    for (const auto &[name, stage] : taps)
        bad += check_pair(dir, name, stage);
    const std::vector<float> gen8 = velora_test::read_f32(dir.file("dec.logits_raw.gen8.f32"));
    if (gen8.empty()) return 5;
    const auto best = std::max_element(gen8.begin(), gen8.end()) - gen8.begin();
    if (best != fx.piece_id("i")) {
        std::fprintf(stderr, "gen8 argmax %ld, want %d\n", static_cast<long>(best), fx.piece_id("i"));
        ++bad;
    }
    return bad == 0 ? 0 : 1;
}

TEST(MossDump, EveryTapIsWrittenWithItsStage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(dump_run()), ::testing::ExitedWithCode(0), "");
}

} // namespace
