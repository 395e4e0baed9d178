// Binding layer over a loaded model of the mock family: loading, its errors and the capability copy.
#include <gtest/gtest.h>

#include "helper/bindings/model.h"
#include "support/mock_family.h"
#include "support/temp_dir.h"

namespace {

using velora::error::Kind;
using velora::model::Model;

// Tests adjust the mock family's spec first and then write and load a file, so that the model
// reports what the test has set.
class ModelBindings : public ::testing::Test {
  protected:
    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    std::string write_model(const std::function<void(velora_test::GgufFixture &)> &extra = {}) {
        const std::string path = dir_.file("model.gguf");
        EXPECT_TRUE(family_.write_gguf(path, extra));
        return path;
    }

    velora_test::TempDir dir_;
    velora_test::MockFamily family_{"mock_bind"};
};

TEST_F(ModelBindings, LoadsAndCopiesCapabilities) {
    family_.spec.lang_detect = true;
    family_.spec.streaming = true;
    family_.spec.timestamp_kind = VELORA_TIMESTAMPS_TOKEN;
    family_.spec.max_audio_ms = 30000;
    family_.spec.languages = {"en", "de", "fr"};
    auto loaded = Model::load(write_model());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    const Model model = loaded.value();
    EXPECT_EQ(model.arch(), "mock_bind");
    // Only checked for being present, since the backend name depends on the machine.
    EXPECT_FALSE(model.backend().empty());
    const auto caps = model.capabilities();
    ASSERT_TRUE(caps.ok()) << caps.error().text();
    EXPECT_EQ(caps->languages, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_TRUE(caps->lang_detect);
    // Translation was never enabled in the spec, so it must read as false and its target list as
    // empty.
    EXPECT_FALSE(caps->translate);
    EXPECT_TRUE(caps->streaming);
    EXPECT_EQ(caps->timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps->max_audio_ms, 30000);
    EXPECT_TRUE(caps->translate_targets.empty());
    // Checked after the capabilities were read, so it also shows that reading them does not load
    // the header again.
    EXPECT_EQ(family_.load_header_calls, 1);
}

TEST_F(ModelBindings, OutOfRangeTimestampKindReadsAsNone) {
    // A kind outside the known values must not fail the load or reach the caller as it is.
    family_.spec.timestamp_kind = 9;
    auto loaded = Model::load(write_model());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    const auto caps = loaded->capabilities();
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(caps->timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

TEST_F(ModelBindings, SharesOfOneModelOutliveEachOther) {
    auto loaded = Model::load(write_model());
    ASSERT_TRUE(loaded.ok());
    // Held in an optional so that this share can be dropped in mid-test while the other one stays
    // in use.
    std::optional<Model> first = loaded.value();
    const Model second = *first;
    EXPECT_EQ(first->handle(), second.handle());
    first.reset();
    EXPECT_EQ(second.arch(), "mock_bind"); // still alive through the other share
}

TEST_F(ModelBindings, LoadErrorsCarryThePathAndTheStatus) {
    const std::string missing = dir_.file("missing.gguf");
    auto r = Model::load(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::model_file_not_found);
    EXPECT_EQ(r.error().text(), "model file not found: load " + missing + ": file not found (status 3)");

    const std::string garbage = dir_.write("garbage.gguf", "not a gguf file at all");
    r = Model::load(garbage);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::model_load_failed);
    // Only the start is compared, as the rest is the library's own reason.
    EXPECT_EQ(r.error().text().rfind("model load failed: load " + garbage + ": ", 0), 0u) << r.error().text();

    // A NUL byte in the path fails before the library is asked.
    const std::string path = write_model();
    // The explicit length keeps the NUL, where a plain literal would end at it. The part before it
    // names a valid model, so a path cut short at the NUL would load successfully and fail this
    // test.
    r = Model::load(path + std::string("\0x", 2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::interior_nul);
    EXPECT_EQ(r.error().message(), "nul byte found in provided data at position: " + std::to_string(path.size()));
    // None of the three failed loads got as far as the mock family.
    EXPECT_EQ(family_.load_header_calls, 0);
}

} // namespace
