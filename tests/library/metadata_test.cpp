// GGUF metadata readers on fixture files.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fixtures/gguf_fixture.h"
#include "gguf.h"
#include "metadata.h"
#include "model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora_test::GgufFixture;
using velora_test::LogCapture;

// Writes GGUF fixtures with known keys, reopens them and checks how the metadata readers treat
// present, absent and wrongly typed values. The plain lookups report which of the three it was,
// the required and optional readers turn that into a load status with a log line, and the
// capability and language readers fill larger structures from several keys. Other tests cover the
// vocabulary checks that run on plain numbers. A recurring concern is what the caller's variable
// holds after a failure.
struct GgufDeleter {
    void operator()(gguf_context *c) const { gguf_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

class Metadata : public testing::Test {
  protected:
    void SetUp() override {
        GgufFixture f;
        // The keys cover several value types, so a reader can be pointed at the wrong one. The
        // value 4000000000 fits an unsigned 32-bit integer but lies above INT32_MAX, 2147483647,
        // while u32_small holds a value that fits both.
        f.set_str("s", "text")
            .set_bool("b", true)
            .set_u8("u8", 7)
            .set_u32("u32", 4000000000u)
            .set_u32("u32_small", 80)
            .set_i32("i32", -5)
            .set_f32("f32", 1.5f)
            .set_str_array("langs", {"en", "de"})
            .set_str_array("empty_strs", {})
            .set_i32_array("ints", {1, -2, 3})
            .set_f32_array("floats", {0.5f, 0.25f})
            .set_u32_array("u32s", {1, 2});
        const std::string path = dir.file("meta.gguf");
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use ctx
        // without checking it.
        ASSERT_TRUE(f.write(path));
        // The first field is no_alloc and the second asks for no ggml context, so just the
        // metadata and tensor descriptions are read.
        gguf_init_params params = {true, nullptr};
        ctx.reset(gguf_init_from_file(path.c_str(), params));
        ASSERT_NE(ctx, nullptr);
    }
    velora_test::TempDir dir;
    // Members are destroyed in reverse order, so the context is freed before the directory object
    // goes away.
    GgufPtr ctx;
};

// The lookups return 0 for an absent key, 1 for a value that was read and 2 for a key of another
// type.
TEST_F(Metadata, LookupReadersReportAbsentFoundWrong) {
    std::string s;
    EXPECT_EQ(velora::read_string_kv(ctx.get(), "nope", s), 0);
    EXPECT_EQ(velora::read_string_kv(ctx.get(), "s", s), 1);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(velora::read_string_kv(ctx.get(), "b", s), 2);
    // A wrong type leaves the output alone, so the text from the previous read is still there.
    EXPECT_EQ(s, "text");

    bool b = false;
    EXPECT_EQ(velora::read_bool_kv(ctx.get(), "b", b), 1);
    EXPECT_TRUE(b);
    // No conversion is attempted: an 8-bit integer is not taken as a bool, nor a signed integer as
    // an unsigned one further down.
    EXPECT_EQ(velora::read_bool_kv(ctx.get(), "u8", b), 2);

    uint32_t u = 0;
    EXPECT_EQ(velora::read_uint32_kv(ctx.get(), "u32", u), 1);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(velora::read_uint32_kv(ctx.get(), "i32", u), 2);

    float f = 0;
    EXPECT_EQ(velora::read_float32_kv(ctx.get(), "f32", f), 1);
    EXPECT_FLOAT_EQ(f, 1.5f);

    int id = 0;
    // Token ids are the exception to the strict types, as both signed and unsigned 32-bit values
    // are accepted. The range is not checked here, so -5 comes through unchanged; check_token_id
    // deals with that.
    EXPECT_EQ(velora::read_token_id_kv(ctx.get(), "i32", id), 1);
    EXPECT_EQ(id, -5);
    EXPECT_EQ(velora::read_token_id_kv(ctx.get(), "u32_small", id), 1);
    EXPECT_EQ(id, 80);
    EXPECT_EQ(velora::read_token_id_kv(ctx.get(), "f32", id), 2);
    // A null context reads as an absent key rather than an error.
    EXPECT_EQ(velora::read_token_id_kv(nullptr, "f32", id), 0);
}

TEST_F(Metadata, ArrayReadersReplaceWhole) {
    std::vector<std::string> strs = {"old"};
    EXPECT_EQ(velora::read_string_array_kv(ctx.get(), "langs", strs), 1);
    // The earlier "old" entry is gone, so a read replaces the vector and does not append to it.
    EXPECT_EQ(strs, (std::vector<std::string>{"en", "de"}));
    // An empty array counts as found and clears the output, which sets it apart from an absent
    // key.
    EXPECT_EQ(velora::read_string_array_kv(ctx.get(), "empty_strs", strs), 1);
    EXPECT_TRUE(strs.empty());
    strs = {"keep"};
    EXPECT_EQ(velora::read_string_array_kv(ctx.get(), "ints", strs), 2);
    // A single string is not treated as an array of one element.
    EXPECT_EQ(velora::read_string_array_kv(ctx.get(), "s", strs), 2);
    EXPECT_EQ(strs, (std::vector<std::string>{"keep"}));

    std::vector<int> ints;
    EXPECT_EQ(velora::read_int32_array_kv(ctx.get(), "ints", ints), 1);
    EXPECT_EQ(ints, (std::vector<int>{1, -2, 3}));
    // The element type must match as well: unsigned elements are refused even though 1 and 2 would
    // fit an int.
    EXPECT_EQ(velora::read_int32_array_kv(ctx.get(), "u32s", ints), 2);
    EXPECT_EQ(velora::read_int32_array_kv(ctx.get(), "nope", ints), 0);

    std::vector<float> floats;
    EXPECT_EQ(velora::read_float32_array_kv(ctx.get(), "floats", floats), 1);
    EXPECT_EQ(floats, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(velora::read_float32_array_kv(ctx.get(), "ints", floats), 2);
}

TEST_F(Metadata, RequiredReaders) {
    LogCapture capture;
    int v = 17;
    // The value is stored as unsigned in the file but handed out as an int, which is why large
    // values need the refusal tested below.
    EXPECT_EQ(velora::read_required_u32_kv(ctx.get(), "u32_small", "fam", v), VELORA_OK);
    EXPECT_EQ(v, 80);
    // A hyper-parameter written as signed 32-bit is refused by the u32 reader...
    EXPECT_EQ(velora::read_required_u32_kv(ctx.get(), "i32", "fam", v), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "fam: required KV \"i32\" missing or wrong type"));
    EXPECT_EQ(v, 80);
    // ...and one above INT32_MAX would turn negative, so it is refused too.
    capture.clear();
    // As a 32-bit int, 4000000000 would become -294967296. The log line is the same as for a
    // missing key, so it does not tell the range problem apart.
    EXPECT_EQ(velora::read_required_u32_kv(ctx.get(), "u32", "fam", v), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "fam: required KV \"u32\" missing or wrong type"));
    EXPECT_EQ(v, 80);
    EXPECT_EQ(velora::read_required_u32_kv(ctx.get(), "missing", "fam", v), VELORA_ERR_GGUF_LOAD);

    float f = 0;
    EXPECT_EQ(velora::read_required_f32_kv(ctx.get(), "f32", "fam", f), VELORA_OK);
    // An integer is not converted to a float.
    EXPECT_EQ(velora::read_required_f32_kv(ctx.get(), "u32", "fam", f), VELORA_ERR_GGUF_LOAD);
    std::string s;
    EXPECT_EQ(velora::read_required_string_kv(ctx.get(), "s", "fam", s), VELORA_OK);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(velora::read_required_string_kv(ctx.get(), "nope", "hook", s), VELORA_ERR_GGUF_LOAD);
    // The prefix of the message comes from the caller's tag, here "hook" instead of "fam".
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "hook: required KV \"nope\" missing or wrong type"));
}

TEST_F(Metadata, OptionalReaders) {
    LogCapture capture;
    bool b = false;
    // b starts as false, so the true can come from nowhere but the default.
    EXPECT_EQ(velora::read_optional_bool_kv(ctx.get(), "absent", "fam", true, b), VELORA_OK);
    EXPECT_TRUE(b);
    // An unsigned 8-bit value is a wrong type, not an absent key.
    b = false;
    EXPECT_EQ(velora::read_optional_bool_kv(ctx.get(), "u8", "fam", true, b), VELORA_ERR_GGUF_LOAD);
    // The default is true, so the remaining false shows that a wrong type does not fall back to
    // it.
    EXPECT_FALSE(b);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "fam: optional KV \"u8\" has wrong type"));

    int32_t i = 0;
    EXPECT_EQ(velora::read_optional_int32_kv(ctx.get(), "i32", "fam", 9, i), VELORA_OK);
    EXPECT_EQ(i, -5);
    // i still holds -5 from the read before, so an absent key overwrites the old value with the
    // default.
    EXPECT_EQ(velora::read_optional_int32_kv(ctx.get(), "absent", "fam", 9, i), VELORA_OK);
    EXPECT_EQ(i, 9);
    // The stored 80 would fit, but the type decides: an unsigned value is refused where a signed
    // one is expected.
    EXPECT_EQ(velora::read_optional_int32_kv(ctx.get(), "u32_small", "fam", 9, i), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(i, 9);

    std::string s;
    EXPECT_EQ(velora::read_optional_string_kv(ctx.get(), "absent", "fam", "dflt", s), VELORA_OK);
    EXPECT_EQ(s, "dflt");
    EXPECT_EQ(velora::read_optional_string_kv(ctx.get(), "s", "fam", "dflt", s), VELORA_OK);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(velora::read_optional_string_kv(ctx.get(), "f32", "fam", "dflt", s), VELORA_ERR_GGUF_LOAD);
}

TEST(LoadRefusal, LogsOneLineUnderTheCallerAndReturnsTheLoadStatus) {
    LogCapture capture;
    // The text after the tag is a printf-style format, so 7 and "n_fft" fill the placeholders.
    // Returning the status lets a caller log and fail in one statement.
    EXPECT_EQ(velora::refuse_load("fam", "window %d > %s", 7, "n_fft"), VELORA_ERR_GGUF_LOAD);
    // This is fatal because a missing or doubled line would make the text check below misleading.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "fam: window 7 > n_fft"));
}

TEST(TokenIds, OnlyIdsInsideTheVocabularyPass) {
    struct Case {
        int32_t id;
        bool optional;
        bool ok;
    };
    // With a vocabulary of 100, the valid ids run from 0 to 99, so 100 is the first one refused.
    // The optional check also lets -1 through as "no token", but an id that is too large still
    // fails there.
    for (const Case &c :
         {Case{0, false, true}, Case{99, false, true}, Case{100, false, false}, Case{-1, false, false},
          Case{INT32_MAX, false, false}, Case{-1, true, true}, Case{100, true, false}, Case{99, true, true}}) {
        SCOPED_TRACE(std::to_string(c.id) + (c.optional ? " optional" : ""));
        LogCapture capture;
        // Both checks take the same arguments and are expected to log the same wording, so one
        // loop can cover them.
        const velora_status st = c.optional ? velora::check_optional_token_id("fam", "fam.eos_token_id", c.id, 100)
                                            : velora::check_token_id("fam", "fam.eos_token_id", c.id, 100);
        if (c.ok) {
            EXPECT_EQ(st, VELORA_OK);
            EXPECT_TRUE(capture.lines().empty());
            continue;
        }
        EXPECT_EQ(st, VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "fam: fam.eos_token_id (" + std::to_string(c.id) +
                                                      ") is outside the vocabulary (vocab_size 100)"));
    }
}

TEST(DecoderVocabulary, TheTokenizerMustMatchTheDecoderAndHaveAnEnd) {
    struct Case {
        int32_t tokenizer, decoder, eos;
        const char *line; // NULL: accepted
    } const cases[] = {
        {100, 100, 2, nullptr},
        {100, 100, 0, nullptr},
        {101, 100, 2, "fam: tokenizer vocab (101) != decoder vocab_size (100)"},
        {100, 100, -1, "fam: GGUF tokenizer has no eos_token_id"},
        {99, 100, -1, "fam: tokenizer vocab (99) != decoder vocab_size (100)"}, // the size is checked first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tokenizer) + " " + std::to_string(c.eos));
        LogCapture capture;
        const velora_status st = velora::check_decoder_vocabulary("fam", c.tokenizer, c.decoder, c.eos);
        if (c.line == nullptr) {
            EXPECT_EQ(st, VELORA_OK);
            EXPECT_TRUE(capture.lines().empty());
            continue;
        }
        EXPECT_EQ(st, VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.line));
        // In the last row both the size and the end token are wrong, yet one line is logged, so
        // the check stops at its first problem.
        EXPECT_EQ(capture.lines().size(), 1u);
    }
}

// Opens a fixture made by `fill` and hands back its context.
GgufPtr open_fixture(velora_test::TempDir &dir, const char *name, void (*fill)(GgufFixture &)) {
    GgufFixture f;
    fill(f);
    const std::string path = dir.file(name);
    // ASSERT macros need a function that returns void, so this one records the failure and carries
    // on. When the file cannot be opened, the caller receives a null pointer.
    EXPECT_TRUE(f.write(path));
    gguf_init_params params = {true, nullptr};
    return GgufPtr(gguf_init_from_file(path.c_str(), params));
}

// The wrongly typed lang_detect sits between translate and streaming in the reading order. What
// was read before it stays in caps, so a failed call leaves the structure partly filled.
TEST(Capabilities, ReadInOrderAndStopAtTheFirstWrongType) {
    velora_test::TempDir dir;
    auto ctx = open_fixture(dir, "caps.gguf", [](GgufFixture &f) {
        f.set_bool("stt.capability.translate", true)
            .set_str("stt.capability.lang_detect", "yes")
            .set_bool("stt.capability.streaming", true);
    });
    ASSERT_NE(ctx, nullptr);
    velora_capabilities caps{};
    LogCapture capture;
    EXPECT_EQ(velora::read_capability_kv(ctx.get(), caps), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.streaming); // never read
    // Unlike the optional readers above, this one returns the error without logging anything.
    EXPECT_TRUE(capture.lines().empty());
    // Null is refused here, whereas the plain lookups treat it as an absent key.
    EXPECT_EQ(velora::read_capability_kv(nullptr, caps), VELORA_ERR_INVALID_ARGUMENT);

    auto ok = open_fixture(dir, "caps2.gguf", [](GgufFixture &f) { f.set_bool("stt.capability.lang_detect", false); });
    // The family's own defaults are set first, and the file then overrides just the keys it
    // contains.
    velora_capabilities family{};
    family.lang_detect = true;
    family.streaming = true;
    EXPECT_EQ(velora::read_capability_kv(ok.get(), family), VELORA_OK);
    EXPECT_FALSE(family.lang_detect); // present: overwritten
    EXPECT_TRUE(family.streaming);    // absent: as the family set it
}

TEST(Languages, FillTheModel) {
    velora_test::TempDir dir;
    auto ctx = open_fixture(dir, "langs.gguf", [](GgufFixture &f) {
        f.set_str_array("general.languages", {"en", "fr"})
            .set_str_array("stt.translation.target_languages", {"en"})
            .set_str_array("stt.translation.pairs", {"fr>en", "junk"});
    });
    velora_model model;
    // One call handles three keys: the languages, the translation targets and the translation
    // pairs.
    ASSERT_EQ(velora::read_languages_kv(ctx.get(), model), VELORA_OK);
    ASSERT_EQ(model.caps.n_languages, 2);
    EXPECT_STREQ(model.caps.languages[1], "fr");
    ASSERT_EQ(model.caps.n_translate_targets, 1);
    EXPECT_STREQ(model.caps.translate_targets[0], "en");
    // The pairs are passed on as written. "junk" has no ">" and is still kept, so whoever uses the
    // pairs must cope with such entries.
    EXPECT_EQ(model.translation_pairs(), (std::vector<std::string>{"fr>en", "junk"}));
    EXPECT_EQ(velora::read_languages_kv(nullptr, model), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(Languages, EmptyListAcceptsEverythingAndWrongTypeStops) {
    velora_test::TempDir dir;
    auto empty = open_fixture(dir, "empty.gguf", [](GgufFixture &f) { f.set_str_array("general.languages", {}); });
    velora_model model;
    // Starting from a model that already has a language shows that an empty list in the file
    // clears it, rather than being skipped.
    model.set_languages({"en"});
    ASSERT_EQ(velora::read_languages_kv(empty.get(), model), VELORA_OK);
    EXPECT_EQ(model.caps.n_languages, 0);
    EXPECT_EQ(model.caps.languages, nullptr);
    // No languages means no restriction, so even an invented code is accepted.
    EXPECT_TRUE(model.accepts_language("xx"));

    auto bad = open_fixture(dir, "bad.gguf", [](GgufFixture &f) {
        f.set_str_array("general.languages", {"en"}).set_i32_array("stt.translation.target_languages", {1});
    });
    velora_model m2;
    // The languages are read before the targets, so the integer array in the second key stops the
    // call after "en" has been stored. A caller must not take a failed read to mean an unchanged
    // model.
    EXPECT_EQ(velora::read_languages_kv(bad.get(), m2), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(m2.caps.n_languages, 1); // set before the failing key
}

} // namespace
