// vorn-speech itself on the library's fixture models: a recording too short for the model, or one of
// no samples at all, is answered as silence (an empty text and a null reply), with or without
// speaker labels from the sortformer fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "double_helper.h"
#include "fixtures/fixture_registry.h"

namespace {

using vorn_test::HelperSession;
using vorn_test::Json;

struct ShortCase {
    const char *family;
    size_t samples;
    bool diarize;
};

void PrintTo(const ShortCase &c, std::ostream *os) {
    *os << c.family << " " << c.samples << (c.diarize ? " diarized" : "");
}

class ShortRecordings : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortRecordings, AreAnsweredAsSilence) {
    const ShortCase &c = GetParam();
    velora_test::TempDir dir;
    const std::string model = dir.file("m.gguf"), diarizer = dir.file("d.gguf");
    ASSERT_TRUE(velora_fixture::find_fixture_writer(c.family)(model));
    ASSERT_TRUE(velora_fixture::find_fixture_writer("sortformer")(diarizer));
    HelperSession helper(vorn_test::real_helper());
    helper.load_ok("m", model);
    helper.load_ok("d", diarizer, "diarizer");
    helper.transcribe(1, Json{{"diarize", c.diarize}}, std::vector<float>(c.samples, 0.1f));
    const std::vector<Json> m = helper.until_reply();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), vorn_test::reply_ok());
    Json result;
    for (const Json &e : m)
        if (e["op"] == "event" && e["event"]["t"] == "done") result = e["event"]["result"];
    ASSERT_FALSE(result.is_null()) << ::testing::PrintToString(m);
    EXPECT_EQ(result["text"], "");
    EXPECT_EQ(result["segments"], Json::array());
    EXPECT_EQ(result["words"], Json::array());
    EXPECT_EQ(result["speakers"], Json::array());
    EXPECT_EQ(result["speakerCount"], 0);
    EXPECT_EQ(result["stats"]["audioSeconds"], static_cast<double>(c.samples) / 16000.0);
    helper.child().close_input();
    EXPECT_EQ(helper.child().wait(), 0);
}

// Each model refuses a clip of this length as too short; the sortformer fixture takes 161 samples
// or more.
INSTANTIATE_TEST_SUITE_P(Cases, ShortRecordings,
                         ::testing::Values(ShortCase{"parakeet", 1, false}, ShortCase{"moonshine", 500, false},
                                           ShortCase{"qwen3_asr", 160, false}, ShortCase{"parakeet", 0, false},
                                           ShortCase{"parakeet", 0, true}, ShortCase{"moonshine", 100, true}),
                         [](const auto &info) {
                             return std::string(info.param.family) + "_" + std::to_string(info.param.samples) +
                                    (info.param.diarize ? "_diarized" : "");
                         });

} // namespace
