// Language-identification label tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "langid_labels.h"
#include "support/log_capture.h"

namespace {

using velora::LangidLabels;
using velora_test::LogCapture;
using Strings = std::vector<std::string>;

// Builds language label tables from parallel lists of codes and names plus "alias=code" strings,
// and checks both refusals and results. A refused table must return the load error, log the exact
// line and leave the output as it was. An accepted one must fill the codes, the names and an index
// from code or alias to list position.
struct Case {
    Strings codes, names, aliases;
    const char *error; // the logged line
};

TEST(LangidLabels, RefusedTables) {
    const Strings codes = {"en", "de", "fr"};
    const Strings names = {"English", "German", "French"};
    // Some rows are less obvious. Two empty lists have equal lengths but are still refused, with
    // the count message. The index in the empty-code message counts from 0. An alias has to name a
    // real code, so "e=eng" fails even though "eng" was defined just before it.
    const Case cases[] = {
        {codes, {"English", "German"}, {}, "ecapa: label table: 3 codes vs 2 names"},
        {{}, {}, {}, "ecapa: label table: 0 codes vs 0 names"},
        {{"en", "", "fr"}, names, {}, "ecapa: label table: empty code at index '1'"},
        {{"en", "de", "en"}, names, {}, "ecapa: label table: duplicate code 'en'"},
        {codes, names, {"=en"}, "ecapa: label table: malformed alias (want alias=code) '=en'"},
        {codes, names, {"eng="}, "ecapa: label table: malformed alias (want alias=code) 'eng='"},
        {codes, names, {"english"}, "ecapa: label table: malformed alias (want alias=code) 'english'"},
        {codes, names, {"a=b=c"}, "ecapa: label table: alias names an unknown code 'a=b=c'"},
        {codes, names, {"eng=en", "e=eng"}, "ecapa: label table: alias names an unknown code 'e=eng'"},
        {codes, names, {"de=en"}, "ecapa: label table: alias collides with a code or another alias 'de=en'"},
        {codes,
         names,
         {"eng=en", "eng=de"},
         "ecapa: label table: alias collides with a code or another alias 'eng=de'"},
    };
    for (const Case &c : cases) {
        LangidLabels out;
        // The marker shows that a failed build does not touch the caller's table.
        out.codes = {"kept"};
        LogCapture logs;
        EXPECT_EQ(velora::build_langid_labels(c.codes, c.names, c.aliases, "ecapa", out), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.has(VELORA_LOG_ERROR, c.error)) << c.error;
        EXPECT_EQ(out.codes, Strings{"kept"});
        EXPECT_TRUE(out.index.empty());
    }
}

TEST(LangidLabels, BuildsIndexOfCodesAndAliases) {
    LangidLabels out;
    ASSERT_EQ(velora::build_langid_labels({"en", "de"}, {"English", "German"}, {}, "ecapa", out), VELORA_OK);
    EXPECT_EQ(out.codes, (Strings{"en", "de"}));
    EXPECT_EQ(out.names, (Strings{"English", "German"}));
    EXPECT_EQ(out.index, (std::map<std::string, int32_t>{{"en", 0}, {"de", 1}}));

    // The same table is built again on purpose: "de" must be gone from the index, so a build
    // replaces the old content instead of merging into it.
    ASSERT_EQ(velora::build_langid_labels({"en", "zh"}, {"English", "Chinese"}, {"eng=en", "cmn=zh", "zh-Hans=zh"},
                                          "ecapa", out),
              VELORA_OK);
    // An alias shares the position of its code: "zh" is second in the list, so "cmn" and "zh-Hans"
    // map to 1 as well.
    EXPECT_EQ(out.index,
              (std::map<std::string, int32_t>{{"en", 0}, {"zh", 1}, {"eng", 0}, {"cmn", 1}, {"zh-Hans", 1}}));
    LangidLabels moved;
    moved = std::move(out);
    EXPECT_EQ(moved.codes, (Strings{"en", "zh"}));
}

} // namespace
