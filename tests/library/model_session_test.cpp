// Model and session base objects.
#include <gtest/gtest.h>

#include "model.h"
#include "session.h"
#include "support/log_capture.h"

namespace {

// Covers both states of the list. Without one any language passes, even NULL; with one a code must
// match an entry or an alias.
TEST(Model, LanguageRules) {
    velora_model m;
    EXPECT_TRUE(m.accepts_language("xx"));
    EXPECT_TRUE(m.accepts_language(nullptr));

    m.set_languages({"en", "de"});
    m.set_language_aliases({"english"});
    EXPECT_TRUE(m.accepts_language("de"));
    EXPECT_TRUE(m.accepts_language("english")); // alias outside the list
    // Neither a prefix of "de" nor one of "english" is enough: the comparison is with the whole
    // string.
    EXPECT_FALSE(m.accepts_language("d"));
    EXPECT_FALSE(m.accepts_language("eng"));
    EXPECT_FALSE(m.accepts_language(nullptr));

    // Emptying the list must also reset the published pointer, which would otherwise still refer
    // to the old entries.
    m.set_languages({});
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
}

// The caps record publishes a plain array and a count, so each setter call has to renew both. The
// sample rate is not touched by it.
TEST(Model, PublishedArraysFollowTheLists) {
    velora_model m;
    m.set_translate_target_languages({"en", "es", "fr"});
    ASSERT_EQ(m.caps.n_translate_targets, 3);
    EXPECT_STREQ(m.caps.translate_targets[2], "fr");
    m.set_translate_target_languages({});
    EXPECT_EQ(m.caps.n_translate_targets, 0);
    EXPECT_EQ(m.caps.translate_targets, nullptr);
    EXPECT_EQ(m.caps.sample_rate, 16000);
}

// An entry is written source, then '>', then target. With no entries each pair is allowed, even
// two NULLs.
TEST(Model, TranslationPairs) {
    velora_model m;
    EXPECT_TRUE(m.allows_translation_pair(nullptr, nullptr));
    m.set_translation_pairs({"de>en", "fr>"});
    EXPECT_TRUE(m.allows_translation_pair("de", "en"));
    // Pairs have a direction: "de>en" does not permit the reverse.
    EXPECT_FALSE(m.allows_translation_pair("en", "de"));
    EXPECT_FALSE(m.allows_translation_pair("fr", "")); // an empty target is refused even when stored
    EXPECT_FALSE(m.allows_translation_pair(nullptr, "en"));
}

// NULL gets VELORA_OK from this helper, so a caller has to test for a null model on its own.
TEST(Model, MetadataOnlyRefusal) {
    velora_test::LogCapture capture;
    velora_model m;
    EXPECT_EQ(velora::reject_metadata_only(&m, "velora_session_init"), VELORA_OK);
    EXPECT_EQ(velora::reject_metadata_only(nullptr, "velora_session_init"), VELORA_OK);
    m.metadata_only = true;
    EXPECT_EQ(velora::reject_metadata_only(&m, "velora_session_init"), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "velora_session_init: the model was loaded with metadata_only (no "
                                              "weights); load it again without it to run"));
}

// Counts calls of the virtual hook, which is how a family learns that its scratch memory was
// released.
struct CountingSession : velora_session {
    void on_scratch_released() override { ++released; }
    int released = 0;
};

// Each field starts from a value other than its default, so that a reset is visible. The result
// and the streaming text must go, while the two flags, the stream state and the stored result sets
// must stay.
TEST(Session, ClearResultKeepsStreamStateAndFlags) {
    CountingSession s;
    s.result.full_text = "hello";
    s.result.segments.push_back({});
    s.result.tokens.push_back({});
    s.result.result_valid = true;
    s.result.timestamp_kind = 2;
    s.result.language = "en";
    s.truncated = true;
    s.repetition = true;
    s.stream_state = VELORA_STREAM_FAILED;
    s.committed_text = "c";
    s.stable_len = 3;
    s.agreement_history.push_back("h");
    s.result_sets.push_back({});
    s.clear_result();
    EXPECT_TRUE(s.result.full_text.empty());
    EXPECT_TRUE(s.result.segments.empty());
    EXPECT_TRUE(s.result.tokens.empty());
    EXPECT_FALSE(s.result.result_valid);
    EXPECT_EQ(s.result.timestamp_kind, 0);
    EXPECT_TRUE(s.result.language.empty());
    EXPECT_TRUE(s.committed_text.empty());
    EXPECT_EQ(s.stable_len, 0u);
    EXPECT_TRUE(s.agreement_history.empty());
    EXPECT_TRUE(s.truncated);
    EXPECT_TRUE(s.repetition);
    EXPECT_EQ(s.stream_state, VELORA_STREAM_FAILED);
    EXPECT_EQ(s.result_sets.size(), 1u);
}

// The status is the argument as given, not something worked out from the session; text, words,
// validity and times come from the session itself.
TEST(Session, CaptureResultCopiesResultAndTimes) {
    velora_session s;
    s.result.full_text = "abc";
    s.result.words.push_back({"abc", 1, 2, 0, 0, 1});
    s.result.result_valid = true;
    s.decode_us = 77;
    const velora_session::ResultSet r = s.capture_result(18);
    EXPECT_EQ(r.full_text, "abc");
    EXPECT_EQ(r.words.size(), 1u);
    EXPECT_TRUE(r.result_valid);
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(r.decode_us, 77);
}

// No scheduler was ever created here, yet the family is still told exactly once.
TEST(Session, ReleaseScratchNotifiesTheFamily) {
    CountingSession s;
    s.release_scratch();
    EXPECT_EQ(s.released, 1);
    EXPECT_EQ(s.sched, nullptr);
}

TEST(Session, AbortCallbackSetsAborted) {
    velora_session s;
    EXPECT_FALSE(s.abort_requested());
    bool answer = false;
    // Has no captures, so it converts to a plain function pointer. Its state comes through the
    // user data instead.
    s.abort_callback = [](void *ud) { return *static_cast<bool *>(ud); };
    s.abort_user_data = &answer;
    EXPECT_FALSE(s.abort_requested());
    // The callback reads through the pointer, so the next query sees the new value. A yes is also
    // recorded in the session's aborted flag.
    answer = true;
    EXPECT_TRUE(s.abort_requested());
    EXPECT_TRUE(s.aborted);
}

} // namespace
