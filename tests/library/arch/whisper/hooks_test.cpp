// The whisper hooks called directly: extension kinds, run validation, the run hook's own refusals,
// English-only models, the stage-timer report and the reuse of the session's caches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/run_validate.h"
#include "arch/whisper/whisper_run.h"
#include "records.h"
#include "run_harness.h"
#include "scripts.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace whisper_test;
using velora::whisper::whisper_run;
using velora::whisper::whisper_run_validate;
using velora_test::LogCapture;

// Slot and kind must both match: the right kind in another slot is refused, and so is another kind
// in the run slot. The hook answers without a model, hence the null first argument.
TEST(WhisperHooks, AcceptsOnlyTheRunExtension) {
    const uint32_t whrn = velora::ext_kind("WHRN");
    EXPECT_TRUE(velora::whisper::whisper_accepts_ext_kind(nullptr, VELORA_EXT_SLOT_RUN, whrn));
    EXPECT_FALSE(velora::whisper::whisper_accepts_ext_kind(nullptr, VELORA_EXT_SLOT_STREAM, whrn));
    EXPECT_FALSE(velora::whisper::whisper_accepts_ext_kind(nullptr, VELORA_EXT_SLOT_DIARIZE, whrn));
    EXPECT_FALSE(velora::whisper::whisper_accepts_ext_kind(nullptr, VELORA_EXT_SLOT_RUN, velora::ext_kind("PKST")));
}

TEST(WhisperHooks, RunValidation) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    // Null parameters, and parameters without an extension, are both valid; the size and kind
    // checks concern an attached extension.
    EXPECT_EQ(whisper_run_validate(r.session(), nullptr), VELORA_OK);
    RunOptions o;
    o.params.ext = nullptr;
    EXPECT_EQ(whisper_run_validate(r.session(), &o.params), VELORA_OK);
    EXPECT_EQ(whisper_run_validate(r.session(), o.get()), VELORA_OK);
    o.ext.struct_size = 79;
    EXPECT_EQ(whisper_run_validate(r.session(), o.get()), VELORA_ERR_STRUCT_SIZE);
    o.ext.struct_size = 15;
    EXPECT_EQ(whisper_run_validate(r.session(), o.get()), VELORA_ERR_STRUCT_SIZE);
    // The true size is put back before the kind changes, so the next refusal can only come from
    // the kind.
    o.ext.struct_size = sizeof o.ext;
    o.ext.kind = velora::ext_kind("PKST");
    EXPECT_EQ(whisper_run_validate(r.session(), o.get()), VELORA_ERR_INVALID_ARGUMENT);

    // The 64-position decoder takes a prefix of 31 ids, not 32 (" a" is two ids).
    RunOptions p;
    // Fifteen times " a" makes 30 ids and " b" adds two more, which gives the 32 that is one over
    // the limit. The parameters hold a bare pointer into this string, so it has to stay alive and
    // unchanged until the validation call returns.
    std::string text;
    for (int i = 0; i < 15; ++i)
        text += " a";
    text += " b";
    p.params.prefix = text.c_str();
    ASSERT_EQ(fixture_encode(text).size(), 32u);
    LogCapture log;
    EXPECT_EQ(whisper_run_validate(r.session(), p.get()), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper run: transcript prefix is 32 tokens; the limit is 31"));
    // Dropping the two characters of " b" leaves 30 ids, and "!" adds a single one, so this prefix
    // lands exactly on the limit of 31.
    const std::string shorter = text.substr(0, text.size() - 2) + "!"; // " a" fifteen times, then "!"
    p.params.prefix = shorter.c_str();
    ASSERT_EQ(fixture_encode(shorter).size(), 31u);
    EXPECT_EQ(whisper_run_validate(r.session(), p.get()), VELORA_OK);
    // Blank prefixes: refused with segment timestamps only.
    p.params.prefix = "  ";
    EXPECT_EQ(whisper_run_validate(r.session(), p.get()), VELORA_OK);
    p.params.timestamps = VELORA_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(whisper_run_validate(r.session(), p.get()), VELORA_ERR_INVALID_ARGUMENT);
}

// One parameter block is changed step by step, so each refusal depends on the earlier fields being
// valid again. The first three calls vary the pointers and the sample count while the parameters
// still hold their defaults.
TEST(WhisperHooks, RunHookRefusals) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    const std::vector<float> pcm = tone(1.0);
    velora_run_params p;
    velora_run_params_init(&p);
    EXPECT_EQ(whisper_run(nullptr, pcm.data(), 16000, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run(r.session(), nullptr, 16000, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run(r.session(), pcm.data(), 0, &p), VELORA_ERR_INVALID_ARGUMENT);
    p.timestamps = VELORA_TIMESTAMPS_WORD;
    EXPECT_EQ(whisper_run(r.session(), pcm.data(), 16000, &p), VELORA_ERR_UNSUPPORTED_TIMESTAMPS);
    // The timestamp kind goes back to a supported value; otherwise the language refusal below
    // would be hidden behind the timestamp one.
    p.timestamps = VELORA_TIMESTAMPS_AUTO;
    p.language = "xx";
    LogCapture log;
    EXPECT_EQ(whisper_run(r.session(), pcm.data(), 16000, &p), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "whisper run: language 'xx' not in model's language table — cannot build decoder prompt"));
    // An abort before the run leaves nothing.
    p.language = "en";
    // The callback asks for an abort whenever it is polled, so the run stops although its
    // arguments are now valid. The session records the abort in its flag and exposes no segments.
    velora_set_abort_callback(
        r.session(), [](void *) { return true; }, nullptr);
    EXPECT_EQ(whisper_run(r.session(), pcm.data(), 16000, &p), VELORA_ERR_ABORTED);
    EXPECT_TRUE(r.whisper().aborted);
    EXPECT_EQ(velora_n_segments(r.session()), 0);
}

// An English-only model decodes after the start token alone; it refuses translation and other
// languages with its own messages.
TEST(WhisperHooks, EnglishOnlyModel) {
    ScriptedWhisper w(false);
    const auto &t = w.tokens();
    // The script follows the start token with a timestamp, two letters, a timestamp and the end
    // token. Timestamp steps are 20 ms, so step 10 closes the segment at 200 ms.
    w.chain({t.sot, w.ts(0), 'H', 'i', w.ts(10), t.eot});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    RunOptions o;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 200}}));
    EXPECT_STREQ(velora_detected_language(r.session()), "");
    // Four scripted tokens (two timestamps and two letters) are fed back after the prompt, while
    // the end token is not. Taking those 4 from the cached positions leaves the prompt length.
    EXPECT_EQ(r.whisper().kv.n_past[0] - 4, 1); // the input is the start token alone
    // Naming English outright is accepted, unlike the other language among the cases below.
    o.params.language = "en";
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);

    const std::vector<float> pcm = tone(1.0);
    struct Case {
        int32_t task;
        const char *language;
        const char *line;
    } cases[] = {
        {VELORA_TASK_TRANSLATE, nullptr,
         "whisper run: this model does not support translate (non-multilingual variant)"},
        {VELORA_TASK_TRANSCRIBE, "de",
         "whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"},
    };
    for (const Case &c : cases) {
        velora_run_params p;
        velora_run_params_init(&p);
        p.task = c.task;
        p.language = c.language;
        // A fresh capture for each case keeps a line logged by the first from satisfying the
        // second.
        LogCapture log;
        EXPECT_EQ(whisper_run(r.session(), pcm.data(), 16000, &p), VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
    }
}

TEST(WhisperHooks, StageTimerReport) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    {
        // The variable is set for this block alone. The last run of the test relies on both blocks
        // having ended, since it expects no report line at all.
        velora_test::ScopedEnv perf("VELORA_PERF_DEBUG", "1");
        LogCapture log;
        ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
        // One window: one encoder, cross projection and prefill, and a step for each of the 8 tokens.
        EXPECT_TRUE(log.has(VELORA_LOG_DEBUG, "[whisper-perf] chunks=1  encs=1  crosses=1  prompts=1  steps=8"));
        EXPECT_TRUE(log.contains("[whisper-perf] step avg us  build="));
        // The value "1" gives counts and averages; the per-stage processor breakdown appears with
        // the value "cpu", as the next block shows.
        EXPECT_FALSE(log.contains("[whisper-perf] step   cpu  suppress="));
    }
    {
        velora_test::ScopedEnv perf("VELORA_PERF_DEBUG", "cpu");
        LogCapture log;
        ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
        EXPECT_TRUE(log.contains("[whisper-perf] prompt cpu  suppress="));
        EXPECT_TRUE(log.contains("[whisper-perf] step avg us  suppress="));
    }
    LogCapture quiet;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_FALSE(quiet.contains("[whisper-perf]"));
}

// The cache and the encoder output survive between runs while their shapes fit; the compute
// scratch does not.
TEST(WhisperHooks, CachesAreKeptBetweenRuns) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    const velora::whisper::WhisperSession &s = r.whisper();
    // The handles are copied, while s is a reference to the live session, so the comparisons after
    // the second run set old handles against current ones.
    const ggml_backend_buffer_t kv = s.kv.buffer, enc = s.enc_out.buffer;
    // The 50 cross positions belong to the one-second encoder window, and 64 is the decoder's
    // context length.
    EXPECT_EQ(s.kv.n_cross, 50);
    EXPECT_EQ(s.kv.n_cross_rows, 256);
    EXPECT_EQ(s.kv.n_ctx, 64);
    EXPECT_EQ(s.sched, nullptr);
    EXPECT_EQ(s.graph_ctx, nullptr);
    EXPECT_EQ(s.compute_ctx_size, 0u);
    // At 1.1 s the recording needs a second window, so the caches are used again within this run
    // as well as across the two runs.
    ASSERT_EQ(r.run(1.1, o.get()), VELORA_OK);
    EXPECT_EQ(s.kv.buffer, kv);
    EXPECT_EQ(s.enc_out.buffer, enc);
    // The second window holds the last 0.1 s: its segments end with the recording.
    EXPECT_EQ(r.segments(),
              (std::vector<Seg>{{"Hi", 0, 400}, {"Yo", 400, 800}, {"Hi", 1000, 1100}, {"Yo", 1100, 1100}}));
}

} // namespace
