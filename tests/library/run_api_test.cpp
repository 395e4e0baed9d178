// velora_run: the order of its checks, what the family hooks receive, and the result and scratch
// lifecycle around the run hook.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/text/tokenizer.h"
#include "ggml.h"
#include "scripted_family.h"
#include "support/log_capture.h"

namespace {

using scripted::Fixture;
using scripted::script;

// Both arrays hold two entries, so cases that use them set n_vocabulary to 2. They live at
// namespace scope because the parameter record stores only a pointer to them.
const char *const k_two_terms[] = {"alpha", "beta"};
const char *const k_null_second[] = {"alpha", nullptr};

// One row of the validation table. The setup callback may change both the model and the
// parameters, so a row can break a single rule or several at once to show which check answers
// first.
struct RunCase {
    const char *name;
    std::function<void(velora_model &, velora_run_params &)> setup;
    velora_status expected;
    const char *error_line; // exact error-level line, or NULL
};

// gtest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class RunValidation : public Fixture, public ::testing::WithParamInterface<RunCase> {};

// The model gets a known baseline, the row's setup alters it, and one run is then checked on three
// counts: status, error log and whether the run hook was reached.
TEST_P(RunValidation, StatusAndLine) {
    const RunCase &c = GetParam();
    velora_run_params p;
    velora_run_params_init(&p);
    // The baseline is set before the row's setup runs, so a row can override it. SEGMENT makes
    // NONE and SEGMENT requests pass and WORD and TOKEN requests fail.
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_SEGMENT;
    model.set_languages({"en", "de", "fr"});
    model.set_translate_target_languages({"en", "de"});
    // English is a published target, and so is German, but no pair leads into German. That lets a
    // row pass the target list and still fail on the pair, as en to de does.
    model.set_translation_pairs({"de>en", "fr>en"});
    c.setup(model, p);

    // Capture starts after setup, so only lines logged by the run itself are counted.
    velora_test::LogCapture log;
    EXPECT_EQ(velora_run(&session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), c.expected);
    if (c.error_line != nullptr) {
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.error_line)) << c.error_line;
    } else {
        // A row without an error line demands silence at error level, even when its status is a
        // refusal. Giving such a refusal a log line would fail here.
        EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 0u);
    }
    // Each failing row must be refused before the family's run hook. Only a row that expects
    // VELORA_OK may reach it, and then exactly once.
    EXPECT_EQ(script().run_calls, c.expected == VELORA_OK ? 1 : 0);
}

// Rows whose names contain "before" break two rules with different status codes, so the returned
// code shows which check ran first. Keep that property when adding rows about order.
const RunCase k_run_cases[] = {
    {"defaults", [](velora_model &, velora_run_params &) {}, VELORA_OK, nullptr},
    {"task_out_of_range", [](velora_model &, velora_run_params &p) { p.task = 3; }, VELORA_ERR_INVALID_ARGUMENT,
     nullptr},
    {"negative_pnc_reads_unsigned", [](velora_model &, velora_run_params &p) { p.pnc = -1; },
     VELORA_ERR_INVALID_ARGUMENT, nullptr},
    {"style_out_of_range", [](velora_model &, velora_run_params &p) { p.transcript_style = 3; },
     VELORA_ERR_INVALID_ARGUMENT, nullptr},
    {"range_before_timestamps",
     [](velora_model &, velora_run_params &p) {
         // The timestamp value is out of range and the language is unknown.
         // VELORA_ERR_INVALID_ARGUMENT, rather than either "unsupported" code, shows that the
         // range check comes before both.
         p.timestamps = 5;
         p.language = "xx";
     },
     VELORA_ERR_INVALID_ARGUMENT, nullptr},
    {"word_on_segment_model", [](velora_model &, velora_run_params &p) { p.timestamps = VELORA_TIMESTAMPS_WORD; },
     VELORA_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
    {"segment_on_segment_model", [](velora_model &, velora_run_params &p) { p.timestamps = VELORA_TIMESTAMPS_SEGMENT; },
     VELORA_OK, nullptr},
    {"none_on_segment_model", [](velora_model &, velora_run_params &p) { p.timestamps = VELORA_TIMESTAMPS_NONE; },
     VELORA_OK, nullptr},
    {"none_on_auto_kind_model",
     [](velora_model &m, velora_run_params &p) {
         // NONE is accepted on a SEGMENT model but refused when the model's kind is AUTO, so
         // asking for no timestamps is not accepted unconditionally.
         m.caps.timestamp_kind = VELORA_TIMESTAMPS_AUTO;
         p.timestamps = VELORA_TIMESTAMPS_NONE;
     },
     VELORA_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
    {"token_on_token_model",
     [](velora_model &m, velora_run_params &p) {
         m.caps.timestamp_kind = VELORA_TIMESTAMPS_TOKEN;
         p.timestamps = VELORA_TIMESTAMPS_TOKEN;
     },
     VELORA_OK, nullptr},
    {"timestamps_before_language",
     [](velora_model &, velora_run_params &p) {
         // TOKEN is finer than the SEGMENT baseline and "xx" is not a listed language. The
         // timestamp status wins, which fixes the order of these two checks.
         p.timestamps = VELORA_TIMESTAMPS_TOKEN;
         p.language = "xx";
     },
     VELORA_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
    {"unknown_language", [](velora_model &, velora_run_params &p) { p.language = "xx"; },
     VELORA_ERR_UNSUPPORTED_LANGUAGE, nullptr},
    {"target_not_published",
     [](velora_model &, velora_run_params &p) {
         p.task = VELORA_TASK_TRANSLATE;
         // French is a listed language and a valid source for English, but it is absent from the
         // target list {en, de}, so the refusal comes from that list.
         p.target_language = "fr";
     },
     VELORA_ERR_UNSUPPORTED_LANGUAGE, nullptr},
    {"pair_not_allowed",
     [](velora_model &, velora_run_params &p) {
         p.task = VELORA_TASK_TRANSLATE;
         // Both languages are known and German is a published target. Only the missing pair en>de
         // is left to cause the refusal.
         p.language = "en";
         p.target_language = "de";
     },
     VELORA_ERR_UNSUPPORTED_LANGUAGE, nullptr},
    {"allowed_pair",
     [](velora_model &, velora_run_params &p) {
         p.task = VELORA_TASK_TRANSLATE;
         p.language = "de";
         p.target_language = "en";
     },
     VELORA_OK, nullptr},
    {"translate_without_target_skips_target_checks",
     [](velora_model &, velora_run_params &p) {
         p.task = VELORA_TASK_TRANSLATE;
         // English is the source of no listed pair, yet the run is accepted: without a
         // target_language there is no pair to look up.
         p.language = "en";
     },
     VELORA_OK, nullptr},
    {"translate_without_capability",
     [](velora_model &m, velora_run_params &p) {
         m.caps.translate = false;
         p.task = VELORA_TASK_TRANSLATE;
     },
     VELORA_ERR_UNSUPPORTED_TASK, nullptr},
    {"language_before_translate_capability",
     [](velora_model &m, velora_run_params &p) {
         // The model cannot translate and the language is unknown. The language status is
         // returned, so the capability is looked at after the language.
         m.caps.translate = false;
         p.task = VELORA_TASK_TRANSLATE;
         p.language = "xx";
     },
     VELORA_ERR_UNSUPPORTED_LANGUAGE, nullptr},
    {"negative_vocabulary_count", [](velora_model &, velora_run_params &p) { p.n_vocabulary = -1; },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: vocabulary is NULL or n_vocabulary is negative"},
    {"vocabulary_count_without_array", [](velora_model &, velora_run_params &p) { p.n_vocabulary = 2; },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: vocabulary is NULL or n_vocabulary is negative"},
    {"null_vocabulary_entry",
     [](velora_model &, velora_run_params &p) {
         // The count matches the array, so the pointer and count check passes and the scan of the
         // entries finds the NULL at index 1.
         p.vocabulary = k_null_second;
         p.n_vocabulary = 2;
     },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: vocabulary has a NULL entry"},
    {"prefix_without_feature", [](velora_model &, velora_run_params &p) { p.prefix = "so"; },
     VELORA_ERR_INVALID_ARGUMENT,
     "velora_run: this model does not support a transcript prefix (VELORA_FEATURE_TRANSCRIPT_PREFIX)"},
    {"prefix_with_feature",
     [](velora_model &m, velora_run_params &p) {
         m.features = VELORA_FEATURE_TRANSCRIPT_PREFIX;
         p.prefix = "so";
     },
     VELORA_OK, nullptr},
    {"empty_prefix_needs_no_feature", [](velora_model &, velora_run_params &p) { p.prefix = ""; }, VELORA_OK, nullptr},
    {"instruct_without_feature_whatever_else",
     [](velora_model &, velora_run_params &p) {
         // SEGMENT timestamps would break a rule of the instruct task too, as that takes only NONE
         // or AUTO. The missing feature is still what gets reported, so it is tested ahead of the
         // task's other rules.
         p.task = VELORA_TASK_INSTRUCT;
         p.timestamps = VELORA_TIMESTAMPS_SEGMENT;
     },
     VELORA_ERR_UNSUPPORTED_TASK,
     "velora_run: this model does not support VELORA_TASK_INSTRUCT (VELORA_FEATURE_INSTRUCT)"},
    {"instruct_empty_prompt",
     [](velora_model &m, velora_run_params &p) {
         m.features = VELORA_FEATURE_INSTRUCT;
         p.task = VELORA_TASK_INSTRUCT;
         // An empty prompt counts as a missing one for this task, although an empty prefix is
         // accepted elsewhere in the table.
         p.prompt = "";
     },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: VELORA_TASK_INSTRUCT requires a non-empty prompt"},
    {"instruct_with_target",
     [](velora_model &m, velora_run_params &p) {
         m.features = VELORA_FEATURE_INSTRUCT;
         p.task = VELORA_TASK_INSTRUCT;
         p.prompt = "summarise";
         // English is a published target, so the list would accept it. The refusal comes from the
         // task itself, which takes no target_language at all.
         p.target_language = "en";
     },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: VELORA_TASK_INSTRUCT does not take a target_language"},
    {"instruct_with_word_timestamps",
     [](velora_model &m, velora_run_params &p) {
         m.features = VELORA_FEATURE_INSTRUCT;
         // On the SEGMENT baseline a WORD request is refused with
         // VELORA_ERR_UNSUPPORTED_TIMESTAMPS. Raising the kind to TOKEN removes that reason and
         // leaves the task's own timestamp rule to answer.
         m.caps.timestamp_kind = VELORA_TIMESTAMPS_TOKEN;
         p.task = VELORA_TASK_INSTRUCT;
         p.prompt = "summarise";
         p.timestamps = VELORA_TIMESTAMPS_WORD;
     },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: VELORA_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
    {"instruct_with_prefix",
     [](velora_model &m, velora_run_params &p) {
         // The prefix feature is switched on as well, so the prefix is refused for its combination
         // with the instruct task and not for lack of support.
         m.features = VELORA_FEATURE_INSTRUCT | VELORA_FEATURE_TRANSCRIPT_PREFIX;
         p.task = VELORA_TASK_INSTRUCT;
         p.prompt = "summarise";
         p.prefix = "so";
     },
     VELORA_ERR_INVALID_ARGUMENT, "velora_run: a transcript prefix is not supported with VELORA_TASK_INSTRUCT"},
    {"instruct_accepted",
     [](velora_model &m, velora_run_params &p) {
         m.features = VELORA_FEATURE_INSTRUCT;
         p.task = VELORA_TASK_INSTRUCT;
         p.prompt = "summarise";
         p.timestamps = VELORA_TIMESTAMPS_NONE;
     },
     VELORA_OK, nullptr},
};

// The case name becomes part of the gtest test name, so it has to be unique in the table and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Checks, RunValidation, ::testing::ValuesIn(k_run_cases),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

using RunEntry = Fixture;

// Null arguments, empty input and non-finite samples are refused before the session is changed.
// The parameters are NULL throughout, which the run accepts, so they cannot be the cause.
TEST_F(RunEntry, InputChecksComeFirst) {
    std::vector<float> bad = pcm;
    bad[7] = std::numeric_limits<float>::quiet_NaN();
    // The two dummy sets act as a marker: a refused input must leave them in place, while later
    // failures empty the list.
    session.result_sets.resize(2);
    EXPECT_EQ(velora_run(nullptr, bad.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_run(&session, bad.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session.result_sets.size(), 2u); // refused before the list is emptied
    // Infinity replaces the NaN in the same slot, so a check for NaN alone would not pass this
    // test.
    bad[7] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(velora_run(&session, bad.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);

    EXPECT_EQ(velora_run(&session, bad.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT); // not tested
    EXPECT_EQ(velora_run(&session, nullptr, 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_run(nullptr, pcm.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(script().run_calls, 0);
}

// Checks that a caller's shorter record is laid over a full set of defaults, and that the bytes
// past its declared size are never taken as values.
TEST_F(RunEntry, ShortRecordsAreReadOverDefaults) {
    // A 68-byte caller: everything past speculative_draft_count must come from the defaults.
    velora_run_params p;
    // Filling the record before the init call means that a field the init call skipped would hold
    // 0x7F bytes instead of a lucky zero.
    std::memset(&p, 0x7F, sizeof p);
    velora_run_params_init(&p);
    p.struct_size = 68;
    // Everything from byte 68 on is spoiled again after init. If the run copied the whole struct,
    // the hook would see these bytes in vocabulary, prompt and the other late fields.
    std::memset(reinterpret_cast<unsigned char *>(&p) + 68, 0x7F, sizeof p - 68);
    ASSERT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    // The hook gets a full-size record, not the caller's 68, so family code can read each field
    // without checking the size itself.
    EXPECT_EQ(script().seen_run.struct_size, sizeof(velora_run_params));
    EXPECT_EQ(script().seen_run.vocabulary, nullptr);
    EXPECT_EQ(script().seen_run.n_vocabulary, 0);
    EXPECT_EQ(script().seen_run.prompt, nullptr);
    EXPECT_EQ(script().seen_run.transcript_style, 0);
    EXPECT_EQ(script().seen_run.speculative_draft_count, -1);

    // One byte below the accepted 68 is refused, which pins the exact lower limit.
    p.struct_size = 67;
    session.result_sets.resize(1);
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_ERR_STRUCT_SIZE);
    EXPECT_TRUE(session.result_sets.empty()); // emptied once the input passed
}

// An extension record must be large enough and of a kind the family accepts. Each step below
// spoils one property and restores the others, so each refusal has one cause.
TEST_F(RunEntry, ExtensionRecordChecks) {
    script().run_kinds = {velora::ext_kind("WHRN")};
    velora_whisper_run_ext ext;
    velora_whisper_run_ext_init(&ext);
    velora_run_params p;
    velora_run_params_init(&p);
    p.ext = &ext;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    // The hook receives the caller's own pointer, not a copy, so the extension has to stay alive
    // for the length of the run.
    EXPECT_EQ(script().seen_run.ext, &ext);

    // The kind is still accepted here, so only the size can be at fault. It has its own status,
    // distinct from the one for a wrong kind.
    ext.struct_size = 15;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_ERR_STRUCT_SIZE);
    ext.struct_size = sizeof ext;
    // The size is whole again, but this kind is not in run_kinds, which holds only "WHRN".
    ext.kind = velora::ext_kind("PKST");
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_ERR_INVALID_ARGUMENT);
    arch.accepts_ext_kind = nullptr; // a family without the hook accepts nothing
    ext.kind = velora::ext_kind("WHRN");
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_ERR_INVALID_ARGUMENT);
    // Four calls were made and only the first, with a valid extension, reached the run hook.
    EXPECT_EQ(script().run_calls, 1);
}

// A one-shot run may not interrupt a live stream, and the refusal leaves that stream's state
// alone. A finalized or failed stream does not block the run, which returns the session to IDLE.
TEST_F(RunEntry, StreamingSessionIsRefusedOtherStatesEnd) {
    session.stream_state = VELORA_STREAM_STREAMING;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session.stream_state, VELORA_STREAM_STREAMING);
    for (int32_t state : {VELORA_STREAM_FINALIZED, VELORA_STREAM_FAILED}) {
        session.stream_state = state;
        EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_OK);
        EXPECT_EQ(session.stream_state, VELORA_STREAM_IDLE);
    }
}

// Text the model cannot use is removed from the record that the hooks see, with a warning, instead
// of failing the run.
TEST_F(RunEntry, HooksSeePrunedPromptingAndWarningsComeFirst) {
    velora_test::LogCapture log;
    size_t warnings_at_validate = 0;
    // The count is taken inside the validate hook because a count after the run could not tell
    // whether the warnings came before or after the hook.
    script().run_validate = [&](const velora_session *, const velora_run_params *) {
        warnings_at_validate = log.count_at(VELORA_LOG_WARNING);
        return VELORA_OK;
    };
    velora_run_params p;
    velora_run_params_init(&p);
    p.vocabulary = k_two_terms;
    p.n_vocabulary = 2;
    p.prompt = "earlier text";
    // An empty prefix reaches the hook as NULL and adds no warning.
    p.prefix = "";
    p.pnc = VELORA_CONTROL_ON;
    ASSERT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    // The three come from vocabulary, prompt and pnc, none of which the fixture's model supports.
    EXPECT_EQ(warnings_at_validate, 3u);
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 3u); // once per run
    EXPECT_EQ(script().seen_run.vocabulary, nullptr);
    EXPECT_EQ(script().seen_run.n_vocabulary, 0);
    EXPECT_EQ(script().seen_run.prompt, nullptr);
    EXPECT_EQ(script().seen_run.prefix, nullptr);
    EXPECT_EQ(p.n_vocabulary, 2); // the caller's record is not touched

    // With the three features on, the same record gives no warning and its text passes through.
    // The vocabulary arrives as the same pointer, not as a copied array.
    model.features = VELORA_FEATURE_VOCABULARY | VELORA_FEATURE_CONTEXT_PROMPT | VELORA_FEATURE_PNC;
    log.clear();
    ASSERT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 0u);
    EXPECT_EQ(script().seen_run.vocabulary, k_two_terms);
    EXPECT_STREQ(script().seen_run.prompt, "earlier text");

    // Even with the feature on, an empty prompt reaches the hook as NULL, so family code needs no
    // separate test for an empty string.
    p.prompt = "";
    ASSERT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    EXPECT_EQ(script().seen_run.prompt, nullptr);
}

// The model lacks the vocabulary feature, so the list would be dropped, yet its NULL entry still
// fails the run. No warning is logged, so the entries are checked before the advisory step.
TEST_F(RunEntry, VocabularyWarningThenNullEntryStillRefused) {
    velora_test::LogCapture log;
    velora_run_params p;
    velora_run_params_init(&p);
    p.vocabulary = k_null_second;
    p.n_vocabulary = 2;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 0u);
}

// One advisory warning: the setup asks for a single thing the model does not support, and the line
// is the full text expected in the log.
struct WarningCase {
    const char *name;
    std::function<void(velora_run_params &)> setup;
    const char *line;
};

void PrintTo(const WarningCase &c, std::ostream *os) { *os << c.name; }

class RunWarnings : public Fixture, public ::testing::WithParamInterface<WarningCase> {};

// An unsupported request must not fail the run. It gives VELORA_OK and exactly one warning, whose
// wording is compared in full, so a change to the message needs a matching change in the table.
TEST_P(RunWarnings, ExactLine) {
    // The control and style messages quote the variant, so it is given a known value here.
    model.variant = "base";
    velora_run_params p;
    velora_run_params_init(&p);
    GetParam().setup(p);
    velora_test::LogCapture log;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    EXPECT_EQ(log.count_at(VELORA_LOG_WARNING), 1u);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING, GetParam().line)) << GetParam().line;
}

const WarningCase k_warning_cases[] = {
    {"pnc_on", [](velora_run_params &p) { p.pnc = VELORA_CONTROL_ON; },
     "velora_run: caller requested pnc=ON but model 'scripted_asr' (variant 'base') does not support pnc control; "
     "output will use the model's default behavior. Use velora_model_supports(model, VELORA_FEATURE_PNC) to "
     "pre-check."},
    {"itn_off", [](velora_run_params &p) { p.itn = VELORA_CONTROL_OFF; },
     "velora_run: caller requested itn=OFF but model 'scripted_asr' (variant 'base') does not support itn control; "
     "output will use the model's default behavior. Use velora_model_supports(model, VELORA_FEATURE_ITN) to "
     "pre-check."},
    {"diarize_on", [](velora_run_params &p) { p.diarize = VELORA_CONTROL_ON; },
     "velora_run: caller requested diarize=ON but model 'scripted_asr' (variant 'base') does not support "
     "diarization control; output will use the model's default behavior. Use velora_model_supports(model, "
     "VELORA_FEATURE_DIARIZATION) to pre-check."},
    {"style_clean", [](velora_run_params &p) { p.transcript_style = VELORA_TRANSCRIPT_STYLE_CLEAN; },
     "velora_run: caller requested transcript_style=CLEAN but model 'scripted_asr' (variant 'base') does not "
     "support transcript style control; output will use the model's default behavior. Use "
     "velora_model_supports(model, VELORA_FEATURE_TRANSCRIPT_STYLE) to pre-check."},
    {"style_verbatim", [](velora_run_params &p) { p.transcript_style = VELORA_TRANSCRIPT_STYLE_VERBATIM; },
     "velora_run: caller requested transcript_style=VERBATIM but model 'scripted_asr' (variant 'base') does not "
     "support transcript style control; output will use the model's default behavior. Use "
     "velora_model_supports(model, VELORA_FEATURE_TRANSCRIPT_STYLE) to pre-check."},
    {"vocabulary",
     [](velora_run_params &p) {
         p.vocabulary = k_two_terms;
         // The message reports this count, hence "ignoring 2 term(s)" in the expected line.
         p.n_vocabulary = 2;
     },
     "velora_run: model 'scripted_asr' does not support vocabulary; ignoring 2 term(s). Use "
     "velora_model_supports(model, VELORA_FEATURE_VOCABULARY) to pre-check."},
    {"context_prompt", [](velora_run_params &p) { p.prompt = "before"; },
     "velora_run: model 'scripted_asr' has no context-prompt slot; ignoring prompt. Use velora_model_supports(model, "
     "VELORA_FEATURE_CONTEXT_PROMPT) to pre-check, or VELORA_TASK_INSTRUCT on models with VELORA_FEATURE_INSTRUCT."},
};

INSTANTIATE_TEST_SUITE_P(Advisory, RunWarnings, ::testing::ValuesIn(k_warning_cases),
                         [](const ::testing::TestParamInfo<WarningCase> &info) {
                             return std::string(info.param.name);
                         });

// Empty names are replaced by "(unknown)" in the message, so the quotes are never left empty. The
// variant is not set in this test, which covers the second placeholder.
TEST_F(RunEntry, WarningNamesUnknownArchAndVariant) {
    arch.name = "";
    velora_run_params p;
    velora_run_params_init(&p);
    p.itn = VELORA_CONTROL_ON;
    velora_test::LogCapture log;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
    EXPECT_TRUE(log.contains("itn=ON but model '(unknown)' (variant '(unknown)')"));
}

// A run refused by the validate hook must not destroy what the earlier run produced, although the
// list of result sets is emptied by then.
TEST_F(RunEntry, RefusedRunKeepsThePreviousResult) {
    script().run = [](velora_session *s, const float *, int, const velora_run_params *) {
        s->result.full_text = "first";
        s->result.result_valid = true;
        // Truncated is set along with the text, so the later checks show that the flags survive a
        // refusal as well as the result.
        s->truncated = true;
        return VELORA_OK;
    };
    ASSERT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_OK);
    script().run_validate = [](const velora_session *, const velora_run_params *) {
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    };
    // One dummy set is added so that the emptiness check below proves the second call cleared the
    // list.
    session.result_sets.resize(1);
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(session.result.full_text, "first");
    EXPECT_TRUE(session.result.result_valid);
    EXPECT_TRUE(session.truncated);
    EXPECT_TRUE(session.result_sets.empty());
    EXPECT_EQ(session.released, 1); // only the run that reached the hook released scratch
}

// Leftovers of an earlier run are planted in the session, and the hook itself looks for them.
// Family code may therefore append to the result and add to the timers without resetting them
// first.
TEST_F(RunEntry, ResultAndCountersAreClearedBeforeTheHook) {
    session.result.full_text = "old";
    session.result.result_valid = true;
    session.aborted = session.truncated = session.repetition = true;
    session.frontend_us = session.encode_us = session.decode_us = 5;
    session.stream_state = VELORA_STREAM_FAILED;
    bool clean = false;
    // The comparison has to happen inside the hook, since clearing after the hook would look the
    // same from outside. It also confirms that the sample count arrives unchanged.
    script().run = [&](velora_session *s, const float *, int n, const velora_run_params *) {
        clean = s->result.full_text.empty() && !s->result.result_valid && !s->aborted && !s->truncated &&
                !s->repetition && s->frontend_us == 0 && s->encode_us == 0 && s->decode_us == 0 &&
                s->stream_state == VELORA_STREAM_IDLE && n == 160;
        return VELORA_OK;
    };
    ASSERT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_OK);
    EXPECT_TRUE(clean);
}

// One way to leave the run hook: a returned status, a thrown exception or no hook at all.
struct ExitCase {
    const char *name;
    std::function<velora_status()> hook; // NULL: the table has no run hook
    velora_status expected;
    const char *line; // error line, or NULL
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class RunExit : public Fixture, public ::testing::WithParamInterface<ExitCase> {};

// Whichever way the hook ends, the scratch must be released exactly once and the graph context
// must be gone.
TEST_P(RunExit, ScratchIsReleased) {
    const ExitCase &c = GetParam();
    if (c.hook) {
        script().run = [&](velora_session *s, const float *, int, const velora_run_params *) {
            // The context is handed to the session before the row's outcome happens, so a throwing
            // row still leaves something to release. The third field is ggml's no_alloc flag: 4096
            // bytes hold metadata only.
            s->graph_ctx = ggml_init({4096, nullptr, true});
            return c.hook();
        };
    } else {
        // An empty std::function tests false, which selects this branch. No context is created,
        // but the release is still expected once.
        arch.run = nullptr;
    }
    velora_test::LogCapture log;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), c.expected);
    EXPECT_EQ(session.released, 1);
    EXPECT_EQ(session.graph_ctx, nullptr);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
    }
}

// The throwing lambdas spell out their return type because a body that only throws would deduce
// void, which does not convert to a velora_status callback. The int 42 is not a std::exception, so
// it exercises the catch-all path.
const ExitCase k_exit_cases[] = {
    {"success", [] { return VELORA_OK; }, VELORA_OK, nullptr},
    {"truncated", [] { return VELORA_ERR_OUTPUT_TRUNCATED; }, VELORA_ERR_OUTPUT_TRUNCATED, nullptr},
    {"too_short", [] { return VELORA_ERR_AUDIO_TOO_SHORT; }, VELORA_ERR_AUDIO_TOO_SHORT, nullptr},
    {"no_run_hook", nullptr, VELORA_ERR_NOT_IMPLEMENTED, nullptr},
    {"out_of_memory", []() -> velora_status { throw std::bad_alloc(); }, VELORA_ERR_OUT_OF_MEMORY,
     "velora_run: out of memory"},
    {"backend_exception", []() -> velora_status { throw std::runtime_error("kernel failed"); }, VELORA_ERR_BACKEND,
     "velora_run: caught backend exception: kernel failed"},
    {"unknown_exception", []() -> velora_status { throw 42; }, VELORA_ERR_BACKEND,
     "velora_run: caught unknown backend exception"},
};

INSTANTIATE_TEST_SUITE_P(Paths, RunExit, ::testing::ValuesIn(k_exit_cases),
                         [](const ::testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.name); });

// A session without a model passes the input checks and has its old result cleared before the run
// fails. The scratch is released on this path too.
TEST_F(RunEntry, SessionWithoutModelReachesTheClearAndGivesTwo) {
    session.model = nullptr;
    session.result.full_text = "old";
    session.result.result_valid = true;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(session.result.result_valid);
    EXPECT_EQ(session.released, 1);
}

// The abort callback is polled between pieces. Whatever the hook stored before the abort stays
// readable, and the session is marked as aborted.
TEST_F(RunEntry, AbortMidRunEndsWithThirteenAndKeepsThePartialResult) {
    int polls = 0;
    // The callback counts its own calls. The first poll gives 1 and lets "one" through, the second
    // gives 2 and stops the run before " two".
    session.abort_callback = [](void *user) { return ++*static_cast<int *>(user) >= 2; };
    session.abort_user_data = &polls;
    script().run = [](velora_session *s, const float *, int, const velora_run_params *) {
        const char *const pieces[] = {"one", " two", " three", " four"};
        for (const char *piece : pieces) {
            if (s->abort_requested()) return VELORA_ERR_ABORTED;
            s->result.full_text += piece;
            s->result.result_valid = true;
        }
        return VELORA_OK;
    };
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_ERR_ABORTED);
    EXPECT_EQ(polls, 2);
    EXPECT_TRUE(session.aborted);
    EXPECT_TRUE(session.result.result_valid);
    EXPECT_EQ(session.result.full_text, "one");
    EXPECT_EQ(session.released, 1);

    session.abort_callback = nullptr; // the next run starts unaborted
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, nullptr), VELORA_OK);
    EXPECT_FALSE(session.aborted);
    // The full text without a doubled "one" shows that the partial result was cleared before the
    // second run.
    EXPECT_EQ(session.result.full_text, "one two three four");
}

// A model with a small vocabulary that holds one control token.
struct TokenizerModel : velora_model {
    TokenizerModel() {
        tok.load_decode_only_raw_bytes({"a", "b"}, {});
        // The control token gets id 50, which the expected error lines quote.
        tok.add_special_piece("<|endoftext|>", 50);
    }
    // The pointer refers to a member, so it is valid only as long as the model lives.
    const velora::Tokenizer *tokenizer() const override { return &tok; }
    velora::Tokenizer tok;
};

// One row of prompting text. A NULL line means that the text is acceptable and no error line is
// looked for.
struct PromptTextCase {
    const char *name;
    std::function<void(velora_run_params &)> setup;
    velora_status expected;
    const char *line;
};

void PrintTo(const PromptTextCase &c, std::ostream *os) { *os << c.name; }

class RunPromptText : public Fixture, public ::testing::WithParamInterface<PromptTextCase> {};

// The token sits in the second term and after an ordinary letter, so a check of only the first
// term, or of whole terms, would miss it.
const char *const k_control_term[] = {"fine", "a<|endoftext|>"};

// Runs each text twice: against a model with a tokenizer, which must refuse control tokens, and
// against the fixture's model, which has none.
TEST_P(RunPromptText, ControlTokensAreRefused) {
    const PromptTextCase &c = GetParam();
    TokenizerModel tm;
    tm.arch = &arch;
    tm.caps = model.caps;
    // All three features are on so that the text is kept. Unsupported vocabulary or prompt text is
    // dropped, and a prefix would be refused for another reason.
    tm.features = VELORA_FEATURE_VOCABULARY | VELORA_FEATURE_CONTEXT_PROMPT | VELORA_FEATURE_TRANSCRIPT_PREFIX;
    session.model = &tm;
    velora_run_params p;
    velora_run_params_init(&p);
    c.setup(p);
    velora_test::LogCapture log;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), c.expected);
    if (c.line != nullptr) {
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        // Only the first offence is reported, even when a row has several.
        EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
        // The text is checked before the family's validate hook is called.
        EXPECT_EQ(script().run_validate_calls, 0);
    }

    // Without a tokenizer nothing is checked.
    session.model = &model;
    // The features are copied so that the same text is still supported. Only the missing tokenizer
    // then explains why the run is accepted.
    model.features = tm.features;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK);
}

const PromptTextCase k_prompt_text_cases[] = {
    {"vocabulary_first",
     [](velora_run_params &p) {
         // The vocabulary and the prompt both hold the token, and the expected line names the
         // vocabulary, which fixes the order of the two checks.
         p.vocabulary = k_control_term;
         p.n_vocabulary = 2;
         p.prompt = "<|endoftext|>";
     },
     VELORA_ERR_INVALID_ARGUMENT,
     "vocabulary contains the control token \"<|endoftext|>\" (id 50); control tokens are not accepted in prompting "
     "text"},
    {"prompt", [](velora_run_params &p) { p.prompt = "before <|endoftext|> after"; }, VELORA_ERR_INVALID_ARGUMENT,
     "prompt contains the control token \"<|endoftext|>\" (id 50); control tokens are not accepted in prompting text"},
    {"prefix",
     [](velora_run_params &p) {
         // The prompt is harmless, so the check has to move on to the prefix to find the token.
         p.prompt = "plain";
         p.prefix = "<|endoftext|>";
     },
     VELORA_ERR_INVALID_ARGUMENT,
     "prefix contains the control token \"<|endoftext|>\" (id 50); control tokens are not accepted in prompting text"},
    {"plain_text", [](velora_run_params &p) { p.prompt = "<b> is plain"; }, VELORA_OK, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Tokenizer, RunPromptText, ::testing::ValuesIn(k_prompt_text_cases),
                         [](const ::testing::TestParamInfo<PromptTextCase> &info) {
                             return std::string(info.param.name);
                         });

// The features are left as they are, so vocabulary and prompt are removed before the token check.
// Text that never reaches the family cannot fail the run.
TEST_F(RunEntry, DroppedPromptingTextIsNotChecked) {
    TokenizerModel tm;
    tm.arch = &arch;
    tm.caps = model.caps;
    session.model = &tm;
    velora_run_params p;
    velora_run_params_init(&p);
    p.vocabulary = k_control_term;
    p.n_vocabulary = 2;
    p.prompt = "<|endoftext|>";
    velora_test::LogCapture log;
    EXPECT_EQ(velora_run(&session, pcm.data(), 160, &p), VELORA_OK); // neither feature: both dropped
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 0u);
}

} // namespace
