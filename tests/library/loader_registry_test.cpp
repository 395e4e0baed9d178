// Opening GGUF files for the family hooks, and the architecture registry.
#include <gtest/gtest.h>

#include <cstring>

#include "arch.h"
#include "fixtures/gguf_fixture.h"
#include "registry.h"
#include "support/log_capture.h"
#include "support/mock_family.h"
#include "support/temp_dir.h"

namespace {

using velora_test::GgufFixture;
using velora_test::TempDir;

// Writes small GGUF files into a temporary directory, opens them with the loader and checks the
// status and the metadata it collects. A table row supplies a function that fills the fixture and
// the status that opening it must give. The registry tests then check the fixed list of
// architectures, the lookup by name and the temporary registration of a mock family.
struct LoaderCase {
    const char *label;
    std::function<void(GgufFixture &)> fill;
    velora_status status;
};

class LoaderOpen : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderOpen, Status) {
    velora_test::LogCapture quiet;
    TempDir dir;
    GgufFixture fx;
    GetParam().fill(fx);
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(fx.write(path));
    velora::Loader loader;
    EXPECT_EQ(loader.open(path.c_str()), GetParam().status);
}

// The architecture is required and must be a string. The variant may be absent, but when present
// it must be a string too, so an integer there refuses the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderOpen,
    ::testing::Values(
        LoaderCase{"arch_missing", [](GgufFixture &f) { f.set_str("stt.variant", "v"); }, VELORA_ERR_GGUF_LOAD},
        LoaderCase{"arch_integer", [](GgufFixture &f) { f.set_u32("general.architecture", 3); }, VELORA_ERR_GGUF_LOAD},
        LoaderCase{"variant_integer",
                   [](GgufFixture &f) {
                       f.set_str("general.architecture", "whisper");
                       f.set_i32("stt.variant", 1);
                   },
                   VELORA_ERR_GGUF_LOAD},
        LoaderCase{"variant_absent", [](GgufFixture &f) { f.set_str("general.architecture", "whisper"); }, VELORA_OK}),
    [](const ::testing::TestParamInfo<LoaderCase> &info) { return std::string(info.param.label); });

TEST(Loader, ReadsArchVariantAndEveryStringKey) {
    TempDir dir;
    GgufFixture fx;
    fx.set_str("general.architecture", "parakeet")
        .set_str("stt.variant", "tdt-0.6b")
        .set_str("general.name", "x")
        .set_u32("stt.parakeet.n_layer", 2)
        .set_str_array("general.languages", {"en"})
        .add_random_tensor("w", GGML_TYPE_F32, {4});
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(fx.write(path));
    velora::Loader loader;
    ASSERT_EQ(loader.open(path.c_str()), VELORA_OK);
    EXPECT_EQ(loader.path, path);
    EXPECT_EQ(loader.arch, "parakeet");
    EXPECT_EQ(loader.variant, "tdt-0.6b");
    // Just the scalar string keys are collected: the integer n_layer and the string array of
    // languages are left out.
    const std::map<std::string, std::string> expected = {
        {"general.architecture", "parakeet"}, {"stt.variant", "tdt-0.6b"}, {"general.name", "x"}};
    EXPECT_EQ(loader.string_metadata, expected);
    // The GGUF context stays available on the loader after open returns, so a family hook can go
    // on reading from it.
    ASSERT_NE(loader.gguf, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(loader.gguf), 1);
}

TEST(Loader, FileProblems) {
    velora_test::LogCapture quiet;
    TempDir dir;
    // A fresh loader per case keeps the state of one failed open from affecting the next.
    velora::Loader a;
    EXPECT_EQ(a.open(nullptr), VELORA_ERR_INVALID_ARGUMENT);
    velora::Loader b;
    EXPECT_EQ(b.open(dir.file("absent.gguf").c_str()), VELORA_ERR_FILE_NOT_FOUND);
    velora::Loader c;
    // The file exists but does not begin as a GGUF file, so the status differs from the one for a
    // missing path.
    EXPECT_EQ(c.open(dir.write("junk.gguf", "this is not a gguf file at all").c_str()), VELORA_ERR_GGUF_LOAD);
    velora::Loader d;
    EXPECT_EQ(d.open(dir.path().c_str()), VELORA_ERR_GGUF_LOAD); // a directory exists but is no file
}

TEST(Registry, NamesEveryArchitectureInLookupOrder) {
    const char *expected[] = {
        "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",           "voxtral",
        "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",           "moonshine_streaming",
        "sensevoice",       "funasr_nano", "gigaam",     "granite_speech",      "granite_speech_nar",
        "medasr",           "moss",        "sortformer", "granite_speech5_ctc", "ecapa_tdnn",
        "silero_vad",       "smart_turn",  "sava",       "nemotron3_diar",      "cohere_v2"};
    size_t n = 0;
    const velora::RegistryRow *rows = velora::registry_rows(&n);
    // This has to stop the test on a mismatch, because the loop below uses n to index the 25
    // expected names.
    ASSERT_EQ(n, 25u);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(rows[i].name, expected[i]);
        // A row's table, when built, answers under exactly that name.
        if (rows[i].table != nullptr) {
            EXPECT_STREQ(rows[i].table->name, rows[i].name);
        }
        // A row without a table makes find_arch return null, so a caller cannot tell an
        // architecture that is not built from an unknown name.
        EXPECT_EQ(velora::find_arch(rows[i].name), rows[i].table);
    }
    EXPECT_EQ(velora::find_arch(nullptr), nullptr);
    // Names match exactly: a different case, a trailing space or an empty string finds nothing.
    EXPECT_EQ(velora::find_arch("Whisper"), nullptr);
    EXPECT_EQ(velora::find_arch("whisper "), nullptr);
    EXPECT_EQ(velora::find_arch(""), nullptr);
}

TEST(Registry, SeamRegistersMockTablesForTheirLifetime) {
    {
        // The mock can be found while fam is alive. Leaving the block destroys it, and the lookup
        // after the block must return null again, so no pointer to a dead table remains.
        velora_test::MockFamily fam("mock_registry");
        EXPECT_EQ(velora::find_arch("mock_registry"), &fam.arch);
    }
    EXPECT_EQ(velora::find_arch("mock_registry"), nullptr);
}

} // namespace
