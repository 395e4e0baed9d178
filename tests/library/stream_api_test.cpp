// The stream entries: checks of begin, feed and finalize, the state machine, what the hooks receive,
// failure containment and the getters.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "scripted_family.h"
#include "support/log_capture.h"

namespace {

using scripted::script;

// Begins streams on the session, model, arch and pcm of the scripted fixture; the hooks take their
// behaviour from script(), so a test changes those before it calls an entry.
class Stream : public scripted::Fixture {
  protected:
    // Null records stand for the defaults here. A failed ASSERT only leaves this helper, so the
    // calling test goes on and its next check fails as well.
    void begin_ok() { ASSERT_EQ(velora_stream_begin(&session, nullptr, nullptr), VELORA_OK); }
};

struct BeginCase {
    const char *name;
    // Runs after both records have been initialised at full size and just before begin, so a case
    // spells out only what differs from a stream that begins.
    std::function<void(Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &)> setup;
    velora_status expected;
};

// gtest finds this by argument lookup and prints the case name; without it a failure would show
// the bytes of the struct.
void PrintTo(const BeginCase &c, std::ostream *os) { *os << c.name; }

class StreamBegin : public Stream, public ::testing::WithParamInterface<BeginCase> {};

// Lives at file scope because the setup lambdas capture nothing and sp.ext must still point at it
// when begin reads it. Each case starts from a freshly initialised record, so changes made by an
// earlier one do not carry over.
velora_parakeet_stream_ext g_ext;

// Runs every row of the table below. A refused begin must leave the session as it was: no call of
// the family hook, the same state and the earlier result still readable.
TEST_P(StreamBegin, RefusalChangesNothing) {
    const BeginCase &c = GetParam();
    velora_run_params rp;
    velora_run_params_init(&rp);
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    velora_parakeet_stream_ext_init(&g_ext);
    // Lists the extension kinds the scripted family takes. The accepted_extension case passes
    // g_ext unchanged, so this kind has to match the one its init function writes.
    script().stream_kinds = {velora::ext_kind("PKST")};
    session.result.full_text = "previous";
    session.result.result_valid = true;
    c.setup(*this, model, arch, rp, sp);
    // Read after setup, because some cases move the state themselves; already_streaming, for
    // instance, must still be streaming after the refusal.
    const int32_t state = session.stream_state;

    velora_test::LogCapture log;
    EXPECT_EQ(velora_stream_begin(&session, &rp, &sp), c.expected);
    if (c.expected == VELORA_OK) {
        EXPECT_EQ(session.stream_state, VELORA_STREAM_STREAMING);
        EXPECT_EQ(script().stream_begin_calls, 1);
        // The checks below hold only for a refusal; a stream that began has called its hook and
        // moved its state.
        return;
    }
    EXPECT_EQ(script().stream_begin_calls, 0);
    EXPECT_EQ(session.stream_state, state);
    EXPECT_EQ(session.result.full_text, "previous");
}

const BeginCase k_begin_cases[] = {
    {"defaults", [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &) {},
     VELORA_OK},
    {"short_run_record",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &rp, velora_stream_params &) {
         rp.struct_size = 67;
     },
     VELORA_ERR_STRUCT_SIZE},
    {"short_stream_record",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // One byte less than the smallest record accepted, as the 16-byte case below begins.
         sp.struct_size = 15;
     },
     VELORA_ERR_STRUCT_SIZE},
    {"policy_out_of_range",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         sp.text_policy = 3;
     },
     VELORA_ERR_INVALID_ARGUMENT},
    {"policy_beyond_a_16_byte_record_is_not_read",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // The four bytes of text_policy start at offset 16 and those of agreement_window at 20. A
         // caller whose record ends at 16 has neither field, so both bad values must be ignored
         // and the defaults used.
         sp.text_policy = 3;
         sp.agreement_window = 99;
         sp.struct_size = 16;
     },
     VELORA_OK},
    {"window_beyond_a_20_byte_record_is_not_read",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // The record ends exactly where the window starts: the policy is still read, the 99 is
         // not.
         sp.agreement_window = 99;
         sp.struct_size = 20;
     },
     VELORA_OK},
    {"window_cut_by_a_21_byte_record_is_not_read",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // Size 21 covers one byte of the four-byte window. On a little-endian machine that byte
         // alone holds 33, so copying the part that fits would give a window above 32 and a
         // refusal. A field counts only when all of it lies inside the record.
         sp.agreement_window = 33;
         sp.struct_size = 21;
     },
     VELORA_OK},
    {"policy_cut_by_an_18_byte_record_is_not_read",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // Same rule for the policy: 18 bytes cover half of it, and that half already holds the 3
         // on a little-endian machine.
         sp.text_policy = 3;
         sp.struct_size = 18;
     },
     VELORA_OK},
    {"window_above_32",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // The first value past the limit; 32 is the largest window.
         sp.agreement_window = 33;
     },
     VELORA_ERR_INVALID_ARGUMENT},
    {"negative_window_reads_unsigned",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // Read as unsigned, -1 becomes 4294967295, so it falls to the same upper limit as 33
         // does.
         sp.agreement_window = -1;
     },
     VELORA_ERR_INVALID_ARGUMENT},
    {"already_streaming",
     [](Stream &t, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &) {
         // Written directly instead of through begin, so that the hook count is still 0 when the
         // test checks it.
         t.session.stream_state = VELORA_STREAM_STREAMING;
     },
     VELORA_ERR_INVALID_ARGUMENT},
    {"after_failure",
     [](Stream &t, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &) {
         // A failed stream needs no reset before the next begin.
         t.session.stream_state = VELORA_STREAM_FAILED;
     },
     VELORA_OK},
    {"no_streaming_capability",
     [](Stream &, velora_model &m, velora::Arch &, velora_run_params &, velora_stream_params &) {
         m.caps.streaming = false;
     },
     VELORA_ERR_NOT_IMPLEMENTED},
    {"no_feed_hook",
     [](Stream &, velora_model &, velora::Arch &a, velora_run_params &, velora_stream_params &) {
         // The model still claims streaming here; the hook table has to back the claim, and a
         // missing feed hook is found at begin and not at the first feed.
         a.stream_feed = nullptr;
     },
     VELORA_ERR_NOT_IMPLEMENTED},
    {"capability_before_common_checks",
     [](Stream &, velora_model &m, velora::Arch &, velora_run_params &rp, velora_stream_params &) {
         // Two things are wrong at once, so the status tells the order: the capability is looked
         // at before the task.
         m.caps.streaming = false;
         rp.task = 9;
     },
     VELORA_ERR_NOT_IMPLEMENTED},
    {"common_checks",
     [](Stream &, velora_model &m, velora::Arch &, velora_run_params &rp, velora_stream_params &) {
         // The model offers segment times at most while the request wants token times, a check
         // that is not special to streams.
         m.caps.timestamp_kind = VELORA_TIMESTAMPS_SEGMENT;
         rp.timestamps = VELORA_TIMESTAMPS_TOKEN;
     },
     VELORA_ERR_UNSUPPORTED_TIMESTAMPS},
    {"translation",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &rp, velora_stream_params &) {
         rp.task = VELORA_TASK_TRANSLATE;
     },
     VELORA_ERR_UNSUPPORTED_TASK},
    {"instruction",
     [](Stream &, velora_model &m, velora::Arch &, velora_run_params &rp, velora_stream_params &) {
         // The model declares the feature and a prompt is given, so the refusal comes from the
         // task being asked of a stream, not from something the model lacks.
         m.features = VELORA_FEATURE_INSTRUCT;
         rp.task = VELORA_TASK_INSTRUCT;
         rp.prompt = "do it";
     },
     VELORA_ERR_UNSUPPORTED_TASK},
    {"prefix",
     [](Stream &, velora_model &m, velora::Arch &, velora_run_params &rp, velora_stream_params &) {
         // As with the instruction, the feature is declared so that only the streaming rule can
         // refuse the prefix.
         m.features = VELORA_FEATURE_TRANSCRIPT_PREFIX;
         rp.prefix = "so";
     },
     VELORA_ERR_INVALID_ARGUMENT},
    {"short_extension",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // The kind is left as accepted, so the size is the only thing to object to.
         g_ext.struct_size = 12;
         sp.ext = &g_ext;
     },
     VELORA_ERR_STRUCT_SIZE},
    {"extension_of_another_kind",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) {
         // The size is right this time, but the kind is not in the list the test put into
         // stream_kinds.
         g_ext.kind = velora::ext_kind("MSST");
         sp.ext = &g_ext;
     },
     VELORA_ERR_INVALID_ARGUMENT},
    {"accepted_extension",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &sp) { sp.ext = &g_ext; },
     VELORA_OK},
    {"family_validation",
     [](Stream &, velora_model &, velora::Arch &, velora_run_params &, velora_stream_params &) {
         // The family's own check can refuse with a status of its choice, which the caller gets
         // unchanged. It runs before stream_begin, whose count must stay 0.
         script().stream_validate = [](const velora_session *, const velora_run_params *,
                                       const velora_stream_params *) { return VELORA_ERR_UNSUPPORTED_LANGUAGE; };
     },
     VELORA_ERR_UNSUPPORTED_LANGUAGE},
};

// The case names become part of the test names, so they have to be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Checks, StreamBegin, ::testing::ValuesIn(k_begin_cases),
                         [](const ::testing::TestParamInfo<BeginCase> &info) { return std::string(info.param.name); });

// A prefix is refused with a line that names the entry and the reason, so a caller can tell it
// from the other causes of the same status.
TEST_F(Stream, NullSessionAndPrefixLine) {
    EXPECT_EQ(velora_stream_begin(nullptr, nullptr, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.prefix = "so";
    model.features = VELORA_FEATURE_TRANSCRIPT_PREFIX;
    velora_test::LogCapture log;
    EXPECT_EQ(velora_stream_begin(&session, &rp, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "velora_stream_begin: a transcript prefix is not accepted for streaming"));
}

// Feeds come long after begin has returned, so the session keeps its own strings and the hook is
// given pointers to those. The test also checks that begin clears what an earlier run left behind.
TEST_F(Stream, BeginHandsTheHookTheSessionsOwnCopies) {
    model.features = VELORA_FEATURE_VOCABULARY | VELORA_FEATURE_CONTEXT_PROMPT;
    model.set_languages({"en", "de"});
    std::string language = "de";
    std::string prompt = "meeting notes";
    std::string term = "Kubernetes";
    // The empty term in the middle is dropped and the rest keep their order: three go in, two
    // reach the hook.
    const char *terms[] = {term.c_str(), "", "Prometheus"};
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.language = language.c_str();
    rp.prompt = prompt.c_str();
    rp.vocabulary = terms;
    rp.n_vocabulary = 3;
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    sp.text_policy = VELORA_TEXT_POLICY_STABLE;
    sp.agreement_window = 5;
    // Leftovers of an earlier run; were they not cleared, the new stream would report an abort or
    // a truncation that never happened to it.
    session.aborted = session.truncated = session.repetition = true;
    session.decode_us = 9;

    ASSERT_EQ(velora_stream_begin(&session, &rp, &sp), VELORA_OK);
    // The caller may reuse its buffers once begin has returned. A hook record that still pointed
    // into them would now read "xx", "changed" and "gone".
    language.assign("xx");
    prompt.assign("changed");
    term.assign("gone");

    const velora_run_params &seen = script().seen_run;
    EXPECT_STREQ(seen.language, "de");
    // Compares addresses, not text: the hook must see the very string the session holds, which
    // lives as long as the stream needs it.
    EXPECT_EQ(seen.language, session.stream_language.c_str());
    // A target language that was not given stays null and does not turn into an empty string.
    EXPECT_EQ(seen.target_language, nullptr);
    ASSERT_EQ(seen.n_vocabulary, 2);
    EXPECT_STREQ(seen.vocabulary[0], "Kubernetes");
    EXPECT_STREQ(seen.vocabulary[1], "Prometheus");
    EXPECT_STREQ(seen.prompt, "meeting notes");
    EXPECT_EQ(seen.prefix, nullptr);
    // The hook gets a full-size record whatever size the caller passed, so a family can read each
    // field without looking at the size.
    EXPECT_EQ(seen.struct_size, sizeof(velora_run_params));
    EXPECT_EQ(script().seen_stream.text_policy, VELORA_TEXT_POLICY_STABLE);
    EXPECT_EQ(session.stream_text_policy, VELORA_TEXT_POLICY_STABLE);
    EXPECT_EQ(session.stream_agreement_window, 5);
    EXPECT_FALSE(session.aborted || session.truncated || session.repetition);
    EXPECT_EQ(session.decode_us, 0);
}

// Absent material arrives as null pointers and a count of 0, so a hook can test the pointer alone.
TEST_F(Stream, BeginWithoutPromptingMaterialPassesNulls) {
    begin_ok();
    EXPECT_EQ(script().seen_run.language, nullptr);
    EXPECT_EQ(script().seen_run.vocabulary, nullptr);
    EXPECT_EQ(script().seen_run.n_vocabulary, 0);
    EXPECT_EQ(script().seen_run.prompt, nullptr);
}

// One way for a hook to fail, used in turn as the begin, feed and finalize hook.
struct HookFailure {
    const char *name;
    std::function<velora_status()> body;
    velora_status expected;
    // Log text expected after the entry's name and a colon. Null for a plain returned status,
    // where no line is looked for.
    const char *line;
};

void PrintTo(const HookFailure &c, std::ostream *os) { *os << c.name; }

class StreamHookFailure : public Stream, public ::testing::WithParamInterface<HookFailure> {};

// A returned status passes through as it is, bad_alloc turns into out of memory, and another
// standard exception turns into a backend error whose line carries its what() text. The throwing
// lambdas spell out their return type, since a body that only throws would be deduced as void and
// not fit the function type.
const HookFailure k_hook_failures[] = {
    {"status", [] { return VELORA_ERR_AUDIO_TOO_LONG; }, VELORA_ERR_AUDIO_TOO_LONG, nullptr},
    {"out_of_memory", []() -> velora_status { throw std::bad_alloc(); }, VELORA_ERR_OUT_OF_MEMORY, "out of memory"},
    {"exception", []() -> velora_status { throw std::runtime_error("decoder broke"); }, VELORA_ERR_BACKEND,
     "caught backend exception: decoder broke"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, StreamHookFailure, ::testing::ValuesIn(k_hook_failures),
                         [](const ::testing::TestParamInfo<HookFailure> &info) {
                             return std::string(info.param.name);
                         });

// Drives one session through three failures, beginning it anew each time. In each round the state
// must become failed and the status must be the one the kind of failure maps to.
TEST_P(StreamHookFailure, BeginFeedAndFinalizeFailTheStream) {
    const HookFailure &c = GetParam();
    // Call this only when c.line is set; adding a null pointer to a std::string is undefined.
    const auto line = [&](const char *entry) { return std::string(entry) + ": " + c.line; };
    velora_test::LogCapture log;

    script().stream_begin = [&](velora_session *, const velora_run_params *, const velora_stream_params *) {
        return c.body();
    };
    EXPECT_EQ(velora_stream_begin(&session, nullptr, nullptr), c.expected);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_FAILED);
    EXPECT_EQ(session.stream_failure_status, c.expected);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, line("velora_stream_begin")));
    }
    // A failed stream refuses with invalid argument and does not repeat the status it failed with;
    // that one is kept in stream_failure_status.
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);

    // The failing begin hook has to go first, or begin_ok would fail again and feed would never
    // reach its own hook.
    script().stream_begin = nullptr;
    script().stream_feed = [&](velora_session *, const float *, int, velora_stream_update *) { return c.body(); };
    begin_ok(); // a failed stream can be begun again
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, nullptr), c.expected);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_FAILED);
    EXPECT_EQ(session.stream_failure_status, c.expected);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, line("velora_stream_feed")));
    }
    EXPECT_EQ(velora_stream_finalize(&session, nullptr), VELORA_ERR_INVALID_ARGUMENT);

    // Cleared so that the finalize hook is the only one left that can fail.
    script().stream_feed = nullptr;
    script().stream_finalize = [&](velora_session *, velora_stream_update *) { return c.body(); };
    begin_ok();
    velora_stream_update u;
    velora_stream_update_init(&u);
    EXPECT_EQ(velora_stream_finalize(&session, &u), c.expected);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_FAILED);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, line("velora_stream_finalize")));
    } else {
        // Checked only for a returned status; the cases that throw make no claim about the record.
        EXPECT_TRUE(u.final); // set whatever the hook returned
    }
}

// The bad arguments are tried on an open stream, since an idle one refuses before they matter.
// None of them may fail the stream: the state is still streaming at the end.
TEST_F(Stream, FeedChecks) {
    velora_stream_update u;
    velora_stream_update_init(&u);
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_ERR_INVALID_ARGUMENT); // idle
    begin_ok();
    EXPECT_EQ(velora_stream_feed(nullptr, pcm.data(), 160, &u), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_stream_feed(&session, nullptr, 160, &u), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 0, &u), VELORA_ERR_INVALID_ARGUMENT);
    std::vector<float> bad = pcm;
    // One infinite sample among 160 is enough to refuse the whole block.
    bad[3] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(velora_stream_feed(&session, bad.data(), 160, &u), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_STREAMING); // a refusal leaves the stream open

    // Taken out of the table while the stream is open, to show that feed and finalize look for
    // their hook themselves and do not rely on what begin found.
    arch.stream_feed = nullptr;
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_ERR_NOT_IMPLEMENTED);
    arch.stream_finalize = nullptr;
    EXPECT_EQ(velora_stream_finalize(&session, &u), VELORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(velora_stream_finalize(nullptr, &u), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_STREAMING);
}

// An update record may be shorter than the current struct. The entry writes only inside the size
// the caller gave, which is seen by filling the record with a marker byte first.
TEST_F(Stream, UpdateRecordSizes) {
    begin_ok();
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *u) {
        hypothesis(s, "hi");
        // Feed may be called without a record, and then the hook gets a null pointer.
        if (u != nullptr) u->audio_ms = 10;
        return VELORA_OK;
    };
    // Sized for the whole struct, so the bytes past a smaller struct_size can be looked at without
    // leaving the buffer.
    unsigned char raw[sizeof(velora_stream_update)];
    auto *u = reinterpret_cast<velora_stream_update *>(raw);

    std::memset(raw, 0xAB, sizeof raw);
    u->struct_size = 39;
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, u), VELORA_ERR_STRUCT_SIZE);
    // Byte 8 is the first one after struct_size, so a clear of the record would show here.
    EXPECT_EQ(raw[8], 0xAB); // not touched
    // The hook would have set "hi", so an empty text proves that the size is checked before the
    // hook runs.
    EXPECT_TRUE(session.result.full_text.empty());

    // 40 is the smallest record, 41 adds the byte of the committed flag and 48 holds the tail flag
    // too. With 41, byte 40 becomes 0 as nothing is committed yet, while byte 41 keeps its 0xAB.
    for (size_t size : {size_t{40}, size_t{41}, size_t{48}}) {
        std::memset(raw, 0xAB, sizeof raw);
        u->struct_size = size;
        // Begin refuses a stream that is still open, and without cleared text the "hi" of the
        // second size would not count as a change.
        velora_stream_reset(&session);
        begin_ok();
        ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, u), VELORA_OK) << size;
        EXPECT_TRUE(u->changed);
        EXPECT_FALSE(u->final);
        EXPECT_EQ(u->audio_ms, 10);
        EXPECT_EQ(u->pending_ms, 0); // cleared before the hook
        EXPECT_EQ(raw[40], size > 40 ? 0 : 0xAB) << size;
        EXPECT_EQ(raw[41], size > 41 ? 1 : 0xAB) << size; // the tail "hi" appeared
    }
}

TEST_F(Stream, FinalizeEndsTheStream) {
    begin_ok();
    velora_stream_update u;
    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(&session, &u), VELORA_OK);
    EXPECT_TRUE(u.final);
    EXPECT_EQ(velora_stream_get_state(&session), VELORA_STREAM_FINALIZED);
    EXPECT_EQ(velora_stream_feed(&session, pcm.data(), 160, &u), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_stream_finalize(&session, &u), VELORA_ERR_INVALID_ARGUMENT);
    // A null session reads as idle and not as an error, since the getter has no status to return.
    EXPECT_EQ(velora_stream_get_state(nullptr), VELORA_STREAM_IDLE);
    // A finalized stream can be begun again without a reset.
    begin_ok();
}

// A run would write into the result the stream is building, so it is refused until the stream has
// ended. After finalize it is accepted, and it puts the state back to idle.
TEST_F(Stream, RunsAndStreamsExcludeEachOther) {
    begin_ok();
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(velora_stream_finalize(&session, nullptr), VELORA_OK);
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_OK);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_IDLE);
}

// Reset returns no status, so an exception from the hook can only be logged. The session must be
// cleared all the same, or a faulty hook would leave old text and flags behind.
TEST_F(Stream, ResetSwallowsAHookExceptionAndClearsEverything) {
    script().stream_feed = [](velora_session *s, const float *, int, velora_stream_update *) {
        hypothesis(s, "words");
        return VELORA_OK;
    };
    begin_ok();
    ASSERT_EQ(velora_stream_feed(&session, pcm.data(), 160, nullptr), VELORA_OK);
    session.aborted = true;
    script().stream_reset = [](velora_session *) { throw std::runtime_error("reset broke"); };
    velora_test::LogCapture log;
    velora_stream_reset(&session);
    EXPECT_EQ(script().stream_reset_calls, 1);
    EXPECT_TRUE(
        log.has(VELORA_LOG_WARNING, "velora_stream_reset: caught backend exception during teardown: reset broke"));
    EXPECT_EQ(session.stream_state, VELORA_STREAM_IDLE);
    EXPECT_FALSE(session.aborted);
    EXPECT_FALSE(session.result.result_valid);
    EXPECT_TRUE(session.tail_text.empty());
    EXPECT_EQ(session.stream_revision, 0);

    // An int is no std::exception, so there is no message to quote and the line says unknown
    // instead.
    script().stream_reset = [](velora_session *) { throw 7; };
    // The stream is already idle, yet the hook is called again; a family's reset must cope with
    // having nothing to undo.
    velora_stream_reset(&session);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING, "velora_stream_reset: caught unknown backend exception during teardown"));
    velora_stream_reset(nullptr);
    arch.stream_reset = nullptr;
    velora_stream_reset(&session); // without a hook
    // Two calls, both of which threw. The null session and the table without a hook add none.
    EXPECT_EQ(script().stream_reset_calls, 2);
}

// The getter fills a record with pointers and lengths. The pointers are never null, so a caller
// can print them before there is any text.
TEST_F(Stream, GetText) {
    velora_stream_text t;
    EXPECT_EQ(velora_stream_get_text(&session, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    velora_stream_text_init(&t);
    t.struct_size = 63;
    EXPECT_EQ(velora_stream_get_text(&session, &t), VELORA_ERR_STRUCT_SIZE);

    // A null session and one that has not begun give the same empty answer. The casts give both
    // list entries one type, which the braced list needs.
    for (const velora_session *s :
         {static_cast<const velora_session *>(nullptr), static_cast<const velora_session *>(&session)}) {
        velora_stream_text_init(&t);
        ASSERT_EQ(velora_stream_get_text(s, &t), VELORA_OK);
        ASSERT_NE(t.text, nullptr);
        ASSERT_NE(t.committed, nullptr);
        ASSERT_NE(t.tail, nullptr);
        EXPECT_STREQ(t.text, "");
        EXPECT_EQ(t.text_len + t.committed_len + t.tail_len + t.stable_len, 0u);
    }

    session.result.full_text = "ab";
    session.committed_text = "a";
    session.tail_text = "b";
    // With a text of 2 bytes, a stable length of 5 is reported as 2, so a caller can cut the text
    // at it without a check of its own.
    session.stable_len = 5; // never reported past the text
    session.result.result_valid = true;
    ASSERT_EQ(velora_stream_get_text(&session, &t), VELORA_OK);
    // The address is the session's own string, not a copy, so the caller must not use it after the
    // session's text has changed or gone.
    EXPECT_EQ(t.text, session.result.full_text.c_str());
    EXPECT_EQ(t.text_len, 2u);
    EXPECT_STREQ(t.committed, "a");
    EXPECT_EQ(t.tail_len, 1u);
    EXPECT_EQ(t.stable_len, 2u);
}

} // namespace
