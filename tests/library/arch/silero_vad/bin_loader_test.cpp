// The legacy Silero ".bin" layout through the model opener: both versions, records in any order,
// F16 and F32 mixed, and every refusal; scores equal those of the same weights from GGUF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "support/load_refusal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using silero_test::ModelPtr;
using velora_test::LogCapture;
using velora_test::SileroFixture;
using Records = std::vector<SileroFixture::BinRecordSpec>;

const uint32_t k_v5[3] = {5, 1, 2};
const uint32_t k_v6[3] = {6, 2, 0};
const char k_refusal[] = "silero_vad: invalid or unsupported Silero .bin";

// The version is a reference to an array of exactly three words, so a plain pointer does not
// compile here and has to be copied into an array first.
velora_status load_bin(const Records &records, ModelPtr &m, const uint32_t (&version)[3] = k_v6,
                       const std::string &trailing = "",
                       const std::vector<uint32_t> &geometry = SileroFixture::standard_bin_geometry(),
                       bool metadata_only = false) {
    velora_test::TempDir dir;
    const std::string path = dir.file("silero.bin");
    // A failed write returns a status other than VELORA_ERR_GGUF_LOAD, so it cannot be mistaken
    // for the loader refusing the file.
    if (!SileroFixture::write_bin(path, records, version, trailing, geometry)) return VELORA_ERR_FILE_NOT_FOUND;
    return silero_test::load(path, m, metadata_only);
}

TEST(SileroBin, VersionsGiveTheirVariants) {
    const Records records = silero_test::standard_fixture().bin_records();
    struct Case {
        const uint32_t (&version)[3];
        const char *variant;
        const char *text;
    };
    for (const Case &c : {Case{k_v5, "silero-vad-v5.1.2", "5.1.2"}, Case{k_v6, "silero-vad-v6.2.0", "6.2.0"}}) {
        SCOPED_TRACE(c.variant);
        ModelPtr m;
        // Loads the metadata alone, which is why the 15 records are still listed below; a full
        // load empties that list.
        ASSERT_EQ(load_bin(records, m, c.version, "", SileroFixture::standard_bin_geometry(), true), VELORA_OK);
        EXPECT_EQ(m->variant, c.variant);
        EXPECT_EQ(m->string_metadata.at("general.architecture"), "silero_vad");
        EXPECT_EQ(m->string_metadata.at("general.version"), c.text);
        EXPECT_EQ(m->string_metadata.at("stt.variant"), c.variant);
        EXPECT_EQ(m->roles, 8u);
        EXPECT_TRUE(m->metadata_only);
        EXPECT_EQ(m->hparams.encoder_steps[3], 1);
        EXPECT_EQ(m->bin_records.size(), 15u);
    }
}

// The same weights from GGUF and from .bin, in shuffled order with F16 and F32 records mixed (the
// F16 values are those the GGUF holds, so nothing is lost in the conversion): equal bit for bit.
TEST(SileroBin, ScoresEqualTheGgufModelBitForBit) {
    const SileroFixture &fx = silero_test::standard_fixture();
    Records records = fx.bin_records();
    SileroFixture::Options o;
    // Every second record, 0 to 14, becomes F16 (type 1), eight of the 15; the others stay F32.
    // The values go through F16 and back so that the list holds exactly what a reader of the file
    // will get.
    for (size_t i = 0; i < records.size(); i += 2) {
        records[i].type = 1;
        for (float &v : records[i].values)
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    // Pairs the GGUF name of each rounded tensor with its index in the record list. The odd
    // records were not changed, so the fixture's own values already agree for them.
    const std::pair<const char *, size_t> names[] = {
        {"enc.0.conv.weight", 0}, {"enc.1.conv.weight", 2}, {"enc.2.conv.weight", 4}, {"enc.3.conv.weight", 6},
        {"lstm.weight_ih", 8},    {"lstm.bias_ih", 10},     {"head.weight", 12},      {"frontend.stft_basis", 14},
    };
    // Must run before the records are shuffled, since the indices refer to the original order.
    for (const auto &n : names)
        o.values[n.first] = records[n.second].values;
    std::reverse(records.begin(), records.end());
    // After the reversal, places 3 and 9 hold the original records 11 and 5. Swapping them makes
    // the order more than a plain reversal, so a loader that reads by position in either direction
    // would fail.
    std::swap(records[3], records[9]);

    ModelPtr from_bin, from_gguf;
    ASSERT_EQ(load_bin(records, from_bin), VELORA_OK);
    ASSERT_EQ(silero_test::load_fixture(fx, o, from_gguf), VELORA_OK);
    EXPECT_TRUE(from_bin->bin_records.empty());
    EXPECT_EQ(from_bin->backend_name, "CPU");
    const std::vector<float> pcm = silero_test::audio(*from_gguf, 30);
    // Two separate sessions, so that state carried from chunk to chunk in one model's scoring
    // cannot reach the other's.
    auto a = silero_test::new_session(*from_bin), b = silero_test::new_session(*from_gguf);
    std::vector<float> pa, pb;
    ASSERT_EQ(silero_test::score(*a, pcm, pa), VELORA_OK);
    ASSERT_EQ(silero_test::score(*b, pcm, pb), VELORA_OK);
    // Exact equality with no tolerance: both models hold the same weights, so any difference
    // points to the loading.
    EXPECT_EQ(pa, pb);
}

TEST(SileroBin, HeadBiasRecordHasRankZero) {
    const Records records = silero_test::standard_fixture().bin_records(1);
    // Record 13 is the head bias, a single number. It has no dimensions, and the empty product of
    // dimensions is 1, so one value must still be read.
    const auto &bias = records[13];
    EXPECT_TRUE(bias.dims.empty());
    EXPECT_EQ(bias.values.size(), 1u); // two payload bytes in F16
    ModelPtr m;
    ASSERT_EQ(load_bin(records, m), VELORA_OK);
    // The expected value takes the same trip through F16, since the stored half cannot hold every
    // F32 value.
    EXPECT_EQ(m->head_bias_value, ggml_fp16_to_fp32(ggml_fp32_to_fp16(bias.values[0])));
}

// A constructor with defaults keeps the common case down to a name and an edit. The version is
// held as a pointer, so its array must outlive the case; the geometry is changed afterwards where
// needed.
struct Refusal {
    Refusal(const char *what_, std::function<void(Records &)> edit_, const uint32_t *version_ = k_v6,
            std::string trailing_ = "", bool header_only_ = true)
        : what(what_), edit(std::move(edit_)), version(version_), trailing(std::move(trailing_)),
          header_only(header_only_) {}
    const char *what;
    std::function<void(Records &)> edit;
    const uint32_t *version;
    std::string trailing;
    bool header_only; // refused by the header step (else by the weights step)
    std::vector<uint32_t> geometry = SileroFixture::standard_bin_geometry();
};

TEST(SileroBin, Refusals) {
    std::vector<Refusal> cases = {
        {"duplicate record", [](Records &r) { r.push_back(r[3]); }},
        {"unknown sixteenth record",
         [](Records &r) {
             // Copies a valid record and changes the name alone, so the name and the count of 16
             // are the sole grounds for refusal.
             auto extra = r[1];
             extra.name = "_model.encoder.9.reparam_conv.bias";
             r.push_back(extra);
         }},
        {"missing record", [](Records &r) { r.erase(r.begin() + 5); }},
        {"transposed dimensions",
         [](Records &r) {
             // The right sizes in reverse order: 3 x 129 x 128 gives 49536 values either way, so
             // the payload still fits and the order of dimensions has to be checked.
             r[0].dims = {128, 129, 3};
         }},
        {"rank 4",
         [](Records &r) {
             // A fourth dimension of 1 leaves the value count unchanged too, so the rank itself
             // must be checked.
             r[0].dims = {3, 129, 128, 1};
         }},
        {"type 2", [](Records &r) { r[1].type = 2; }},
        {"name of 129 bytes", [](Records &r) { r[1].name = std::string(129, 'x'); }},
        {"short payload", [](Records &r) { r.back().values.pop_back(); }},
        {"trailing bytes", [](Records &) {}, k_v6, std::string("\x01\x00\x00", 3)},
        {"trailing record head", [](Records &) {}, k_v6, std::string(12, '\0')},
        {"NaN", [](Records &r) { r[8].values[17] = std::nanf(""); }, k_v6, "", false},
        {"infinity in F16",
         [](Records &r) {
             // F16 can hold infinity, so the value survives the conversion and must be caught when
             // the weights are read, as with the NaN above.
             r[9].type = 1;
             r[9].values[3] = INFINITY;
         },
         k_v6, "", false},
        {"first geometry word 256", [](Records &) {}},
    };
    // Relies on the geometry case being last in the list, so the version cases have to be added
    // after this line.
    cases.back().geometry[0] = 256;
    // Every number here also occurs at the same place in a supported version: 6.1.2 joins the 6 of
    // 6.2.0 to the 1.2 of 5.1.2. The three numbers must therefore be checked together, not one by
    // one.
    static const uint32_t v610[3] = {6, 1, 0}, v520[3] = {5, 2, 0}, v512_6[3] = {6, 1, 2};
    for (const uint32_t *v : {v610, v520, v512_6}) {
        Refusal r{"version", [](Records &) {}};
        r.version = v;
        cases.push_back(r);
    }
    for (const Refusal &c : cases) {
        // Each case edits its own new copy of the records, so no damage carries over to the next.
        Records records = silero_test::standard_fixture().bin_records();
        c.edit(records);
        // Copied because load_bin takes an array of three and the case holds a pointer.
        const uint32_t version[3] = {c.version[0], c.version[1], c.version[2]};
        velora_test::expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load_bin(records, m, version, c.trailing, c.geometry, c.header_only); },
            k_refusal);
    }
}

TEST(SileroBin, TruncatedHeadersAndOtherLegacyFiles) {
    velora_test::TempDir dir;
    Records records = silero_test::standard_fixture().bin_records();
    const std::string full = dir.file("full.bin");
    ASSERT_TRUE(SileroFixture::write_bin(full, records, k_v6));
    std::ifstream in(full, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cuts fall at several depths near the start of the file, and each must give the Silero
    // refusal, not a partly read model.
    for (size_t cut : {18u, 25u, 60u, 106u, 110u}) {
        SCOPED_TRACE(cut);
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(silero_test::load(dir.write("cut.bin", bytes.substr(0, cut)), m), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, k_refusal));
    }
    // Another tag after the legacy magic and format 10 is not a Silero file.
    std::string other = bytes;
    other[8] = 'S';
    LogCapture log;
    ModelPtr m;
    // The file is cut to 200 bytes as well, but the changed tag must turn it away before the
    // Silero reader can complain. Which error comes back is left open; the test asks for a failure
    // without the Silero message.
    EXPECT_NE(silero_test::load(dir.write("other.bin", other.substr(0, 200)), m), VELORA_OK);
    EXPECT_FALSE(log.has(VELORA_LOG_ERROR, k_refusal));
}

} // namespace
