// qwen3_asr runs on scripted fixtures: the transcript and detected language, a forced language, the
// context check, the budget and repetition stops, the abort polled at every decoding step (partial
// text kept), the chunked prefill, and batched runs against single ones with their per-utterance
// statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/run_parts.h"
#include "harness.h"
#include "support/batch_results.h"
#include "support/family_load.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using qwen3_asr_test::ModelPtr;
using qwen3_asr_test::SessionPtr;
using velora_test::LogCapture;
using velora_test::Qwen3AsrFixture;
using velora_test::Qwen3AsrProfile;
namespace q = velora::qwen3_asr;

// Whole runs go through q::run and q::run_batch on small models whose scripted weights fix the
// decoder's output, so transcripts can be compared literally; random weights serve where two ways
// of decoding must agree. run() resets a session's result and calls the single path, while batch()
// calls the batched path with one set of parameters for all clips. Several tests reuse a session,
// so what an earlier run left in its result, flags or caches matters to the order of calls. The
// sample counts translate to milliseconds at 16 kHz, and the token counts derived from them drive
// the context and budget cases.
const Qwen3AsrFixture &fixture() { return velora_test::compact_fixture<Qwen3AsrFixture, Qwen3AsrProfile>(); }

// Empty options give random weights, and the scripted_ options give a known output. A load failure
// is recorded without stopping the test.
ModelPtr scripted(const Qwen3AsrFixture &fx, const Qwen3AsrFixture::Options &o) {
    ModelPtr m;
    EXPECT_EQ(qwen3_asr_test::load_fixture(fx, o, m), VELORA_OK);
    return m;
}

// Each call loads a model of its own, whose output is "language English<asr_text>Hello." when no
// language is forced.
ModelPtr hello() { return scripted(fixture(), fixture().scripted_hello()); }

// Clears the result and the two stop flags first, so a session can be used again without
// leftovers. The aborted flag is not reset here; a test that runs again after an abort clears it
// itself. A null language leaves it to the model to name one.
velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const char *language = nullptr) {
    s->clear_result();
    s->truncated = s->repetition = false;
    velora_run_params p;
    velora_run_params_init(&p);
    p.language = language;
    return q::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
}

TEST(Qwen3AsrRun, TranscribesAndDetectsTheLanguage) {
    ModelPtr m = hello();
    SessionPtr s = qwen3_asr_test::session(*m);
    ASSERT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_OK);
    EXPECT_EQ(s->result.raw_text, "language English<asr_text>Hello.");
    EXPECT_EQ(s->result.full_text, "Hello.");
    EXPECT_EQ(s->result.language, "en");
    EXPECT_TRUE(s->result.result_valid);
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    EXPECT_FALSE(s->truncated);
    // The three timings are checked as a sum, so one very short stage may read 0 without failing
    // the test.
    EXPECT_GT(s->frontend_us + s->encode_us + s->decode_us, 0);
    EXPECT_FALSE(qwen3_asr_test::qs(s).audio_embd.empty());
    EXPECT_EQ(qwen3_asr_test::qs(s).kv.n_ctx, 2048); // the session's first cache serves short prompts

    // A forced language ends the prompt with its prefix: the answer starts after it, nothing detected.
    ASSERT_EQ(run(s, qwen3_asr_test::clip(24000), "de"), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "Hello.");
    EXPECT_EQ(s->result.language, "");
    // 24000 samples at 16 samples per millisecond end the segment at 1500 ms.
    EXPECT_EQ(s->result.segments.at(0).t1_ms, 1500);
    EXPECT_EQ(run(s, qwen3_asr_test::clip(16000), "xx"), VELORA_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(Qwen3AsrRun, PerfTableOnRequest) {
    ModelPtr m = hello();
    SessionPtr s = qwen3_asr_test::session(*m);
    LogCapture log;
    // This run has to come before the variable is set: the log capture spans the whole test, so
    // the check that no table appears would fail after the second run.
    ASSERT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_OK);
    EXPECT_FALSE(log.contains("qwen3_asr perf breakdown:"));
    // Set between two runs of one session, so the switch must take effect per run and not just
    // when the session is created.
    velora_test::ScopedEnv env("VELORA_PERF_DEBUG", "1");
    ASSERT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_OK);
    EXPECT_TRUE(log.contains("qwen3_asr perf breakdown:\n  mel "));
    // 28 is the 15 fixed prompt tokens plus the 13 audio tokens of one second.
    EXPECT_TRUE(log.contains("(T_prompt=28)"));
    EXPECT_TRUE(log.contains("(5 steps, "));
}

TEST(Qwen3AsrRun, ChunkedPrefillGivesTheSameText) {
    ModelPtr m = scripted(fixture(), {}); // random weights
    SessionPtr s = qwen3_asr_test::session(*m);
    // Random weights need not end their output in time, so a truncation or repetition status is
    // acceptable here. A backend error would leave nothing to compare.
    ASSERT_NE(run(s, qwen3_asr_test::clip(16000)), VELORA_ERR_BACKEND);
    // Copied because the next run() clears the session's result.
    const std::string once = s->result.raw_text;
    // A chunk of 5 is well below the 28 tokens of a one-second prompt, so the prefill has to be
    // split.
    velora_test::ScopedEnv env("VELORA_PREFILL_CHUNK", "5");
    ASSERT_NE(run(s, qwen3_asr_test::clip(16000)), VELORA_ERR_BACKEND);
    EXPECT_EQ(s->result.raw_text, once);
}

TEST(Qwen3AsrRun, ContextCheck) {
    ModelPtr m = hello();
    // One second: 100 mel frames in 5 chunks of 24, 4 x 3 + 1 = 13 audio tokens; 13 + 271 = 284.
    for (const int n_ctx : {283, 284}) {
        // A new session for each size: its empty audio_embd can then only mean that this run never
        // encoded.
        SessionPtr s = qwen3_asr_test::session(*m, 0, n_ctx);
        LogCapture log;
        const velora_status st = run(s, qwen3_asr_test::clip(16000));
        if (n_ctx == 283) {
            EXPECT_EQ(st, VELORA_ERR_AUDIO_TOO_LONG);
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                                "qwen3_asr run: input too long — 13 audio + 15 prompt tokens leave no room for output "
                                "within the 283-token context (need 284). Shorten the audio (see "
                                "velora_capabilities.max_audio_ms) or split it into segments."));
            EXPECT_TRUE(qwen3_asr_test::qs(s).audio_embd.empty()); // refused before the encoder ran
        } else {
            EXPECT_EQ(st, VELORA_OK);
            EXPECT_EQ(s->result.full_text, "Hello.");
        }
    }
}

TEST(Qwen3AsrRun, RepetitionStops) {
    const Qwen3AsrFixture &fx = fixture();
    ModelPtr m = scripted(fx, fx.scripted_loop({"abc", "Hallo"}));
    SessionPtr s = qwen3_asr_test::session(*m);
    // The stop is reported as an error status, yet the result stays valid: the language header is
    // parsed and the text up to the loop is kept.
    EXPECT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(s->truncated);
    EXPECT_TRUE(s->repetition);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.language, "en");
    // rfind with position 0 is a prefix test. The text starts with Hello, and the loop's first
    // piece follows directly.
    EXPECT_EQ(s->result.full_text.rfind("Helloabc", 0), 0u) << s->result.full_text;
    EXPECT_LT(s->result.full_text.size(), 60u) << s->result.full_text; // the repeats were dropped
}

TEST(Qwen3AsrRun, BudgetStops) {
    // A loop of 130 tokens is longer than the repetition guard's blocks: decoding runs into the budget.
    Qwen3AsrProfile p = Qwen3AsrProfile::compact();
    // A loop of 130 different pieces needs a vocabulary that holds them and a decoder that can
    // follow so long a chain, hence a separate fixture instead of the shared one.
    p.use_long_chain_decoder();
    p.filler_pieces = 130;
    const Qwen3AsrFixture fx(p);
    ModelPtr m = scripted(fx, fx.scripted_loop(velora_test::numbered_pieces("w", 130)));
    SessionPtr s = qwen3_asr_test::session(*m);
    LogCapture log;
    EXPECT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(s->truncated);
    // Tells this stop from the repetition guard's: truncated is set in both cases, repetition just
    // in the other one.
    EXPECT_FALSE(s->repetition);
    // One second of audio earns far fewer tokens than the minimum budget, so decoding ends at
    // exactly 256.
    EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens — decode reached the generation budget "
                             "before end-of-stream; the transcript may be incomplete."));
    EXPECT_EQ(s->result.full_text.rfind("Hellow0w1w2", 0), 0u);
}

// The callback is a plain function, so its count lives in a global. It has to be set to 0 before a
// run that relies on it.
int g_polls = 0;
// Stays true from the third call on, so a further poll would not let the run continue.
bool abort_on_third(void *) { return ++g_polls >= 3; }
bool abort_now(void *) { return true; }

TEST(Qwen3AsrRun, AbortIsPolledAtEveryStep) {
    ModelPtr m = hello();
    SessionPtr s = qwen3_asr_test::session(*m);
    s->abort_callback = abort_now;
    EXPECT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // An abort at the first poll comes before the encoder, which therefore leaves no embeddings.
    EXPECT_TRUE(qwen3_asr_test::qs(s).audio_embd.empty());

    // Polled before the run and before each step: the third poll stops decoding after one step and
    // the text so far is kept.
    s->aborted = false;
    g_polls = 0;
    s->abort_callback = abort_on_third;
    EXPECT_EQ(run(s, qwen3_asr_test::clip(16000)), VELORA_ERR_ABORTED);
    // Exactly three: one before the run, one that lets the first step through and one that stops
    // the second. Nothing polls again after the callback has returned true.
    EXPECT_EQ(g_polls, 3);
    EXPECT_TRUE(s->aborted);
    // Decoding stopped before the marker, so the partial raw text is the bare language header.
    EXPECT_EQ(s->result.raw_text, "language English");
    EXPECT_TRUE(s->result.result_valid);
}

// An entry of true in null passes that clip as a null pointer, and an empty vector leaves all
// clips in place. The overall status comes back through st; each returned set carries the status
// of its own utterance. The language holds for the whole batch.
std::vector<velora_session::ResultSet> batch(const SessionPtr &s, const std::vector<std::vector<float>> &clips,
                                             const std::vector<bool> &null, const char *language, velora_status &st) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.language = language;
    return velora_test::run_batch_hook(*s, q::run_batch, clips, null, &p, st);
}

// The prefill's prompt checks in the decoder's words.
TEST(Qwen3AsrRun, PrefillArgumentsAddUpToThePrompt) {
    struct Case {
        int32_t t_prompt, t_enc, prefix, suffix;
        const char *line; // NULL: accepted
    };
    // Accepted values add up, as in 12 + 10 + 8 = 30, and prefix and suffix may both be 0.
    // Negative lengths are refused even when the sum is right: 21 + 10 - 1 is 30, yet the case
    // fails, with the same message as a wrong sum.
    const Case cases[] = {
        {30, 10, 12, 8, nullptr},
        {10, 10, 0, 0, nullptr},
        {0, 10, 0, 0, "qwen3_asr decoder: invalid arg (T_prompt=0, T_enc=10)"},
        {30, 0, 12, 18, "qwen3_asr decoder: invalid arg (T_prompt=30, T_enc=0)"},
        {30, 10, 12, 9, "qwen3_asr decoder: prefix_len(12) + T_enc(10) + suffix_len(9) != T_prompt(30)"},
        {30, 10, 21, -1, "qwen3_asr decoder: prefix_len(21) + T_enc(10) + suffix_len(-1) != T_prompt(30)"},
        {30, 10, -2, 22, "qwen3_asr decoder: prefix_len(-2) + T_enc(10) + suffix_len(22) != T_prompt(30)"},
    };
    for (const Case &c : cases) {
        // A fresh capture per case, so a line logged by an earlier case cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(q::prefill_arguments_ok(c.t_prompt, c.t_enc, c.prefix, c.suffix), c.line == nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        }
    }
}

TEST(Qwen3AsrBatch, BatchedEqualsSingleRuns) {
    // The clips differ in length, so their audio token counts differ and the batch has to deal
    // with prompts of unequal size.
    const std::vector<std::vector<float>> clips = {qwen3_asr_test::clip(16000, 1), qwen3_asr_test::clip(9000, 2),
                                                   qwen3_asr_test::clip(26000, 3)};
    // The scripted model checks a known transcript. Random weights give an output that depends on
    // the computation itself, which makes small differences between the two paths visible.
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random weights" : "scripted");
        ModelPtr m = random ? scripted(fixture(), {}) : hello();
        SessionPtr s = qwen3_asr_test::session(*m);
        std::vector<velora_session::ResultSet> single;
        for (const auto &c : clips) {
            const velora_status st = run(s, c);
            // The status is captured with the result and not asserted, since random weights may
            // end in a stop status that the batch has to reproduce. It is taken before the next
            // run() clears the session.
            velora_session::ResultSet r = s->capture_result(st);
            single.push_back(r);
        }
        velora_status st = VELORA_OK;
        const auto sets = batch(s, clips, {}, nullptr, st);
        ASSERT_EQ(st, VELORA_OK);
        ASSERT_EQ(sets.size(), 3u);
        // Three sequences in the batch cache show that the clips were decoded together and not one
        // after another.
        EXPECT_EQ(qwen3_asr_test::qs(s).batch_n_seq, 3);
        for (size_t i = 0; i < 3; ++i) {
            velora_test::expect_same_result(sets[i], single[i], i);
            EXPECT_EQ(sets[i].language, single[i].language) << i;
        }
    }
}

TEST(Qwen3AsrBatch, WithoutDecoderFlashRunsEachUtteranceAlone) {
    ModelPtr m = scripted(fixture(), {});
    SessionPtr s = qwen3_asr_test::session(*m);
    // Switching this off makes run_batch take the utterances singly; the sequence count of 0 at
    // the end confirms it.
    qwen3_asr_test::qs(s).dec_flash = false;
    const std::vector<std::vector<float>> clips = {qwen3_asr_test::clip(16000, 4), qwen3_asr_test::clip(12000, 5)};
    std::vector<std::string> single;
    for (const auto &c : clips) {
        run(s, c);
        single.push_back(s->result.raw_text);
    }
    velora_status st = VELORA_OK;
    // The second clip is passed as null, so its single run has no counterpart here and its set
    // carries the refusal instead.
    const auto sets = batch(s, clips, {false, true}, nullptr, st);
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].raw_text, single[0]);
    EXPECT_EQ(sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qwen3_asr_test::qs(s).batch_n_seq, 0); // the batch cache was never made
}

TEST(Qwen3AsrBatch, PerUtteranceStatuses) {
    ModelPtr m = hello();
    const std::vector<std::vector<float>> clips = {qwen3_asr_test::clip(16000), qwen3_asr_test::clip(16000),
                                                   qwen3_asr_test::clip(32000)};
    // One input NULL: status 1 for it, the others decoded together.
    SessionPtr s = qwen3_asr_test::session(*m);
    velora_status st = VELORA_OK;
    auto sets = batch(s, clips, {false, true, false}, nullptr, st);
    // Stops the test if the helper fails fatally, because the next line indexes the third set.
    ASSERT_NO_FATAL_FAILURE(velora_test::expect_null_input_refused(st, sets, 3, 1, "Hello."));
    EXPECT_EQ(sets[2].segments.at(0).t1_ms, 2000);

    // A context of 290 leaves room for 290 - 271 = 19 audio tokens: one second (13) fits, two seconds
    // (9 chunks, 25 tokens) do not.
    SessionPtr small = qwen3_asr_test::session(*m, 0, 290);
    LogCapture log;
    sets = batch(small, clips, {}, nullptr, st);
    // The call as a whole succeeds although one utterance is refused; the refusal is found in that
    // utterance's own status.
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].status, VELORA_OK);
    EXPECT_EQ(sets[2].status, VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("qwen3_asr run_batch: utterance 2 input too long"));

    // A code outside the table fails the whole batch with 10, without result sets.
    sets = batch(s, clips, {}, "xx", st);
    EXPECT_EQ(st, VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(sets.empty());
}

TEST(Qwen3AsrBatch, LanguagePrefixFailureKeepsItsStatus) {
    // The tokenizer lacks "<asr_text>": a forced language fails with 4 in single and batched runs.
    Qwen3AsrFixture::Options o = fixture().scripted_hello();
    o.omit_pieces = {"<asr_text>"};
    // The model loads without the marker piece; the gap shows up once a language is forced and the
    // prefix has to be encoded.
    ModelPtr m = scripted(fixture(), o);
    SessionPtr s = qwen3_asr_test::session(*m);
    EXPECT_EQ(run(s, qwen3_asr_test::clip(16000), "en"), VELORA_ERR_GGUF_LOAD);
    velora_status st = VELORA_OK;
    const auto sets = batch(s, {qwen3_asr_test::clip(16000), qwen3_asr_test::clip(8000)}, {}, "en", st);
    EXPECT_EQ(st, VELORA_ERR_GGUF_LOAD);
    // The prefix is shared by the whole batch, so its failure ends the call before there are any
    // per-utterance results.
    EXPECT_TRUE(sets.empty());
}

TEST(Qwen3AsrBatch, StopsPerUtterance) {
    const Qwen3AsrFixture &fx = fixture();
    ModelPtr m = scripted(fx, fx.scripted_loop({"abc", "Hallo"}));
    SessionPtr s = qwen3_asr_test::session(*m);
    velora_status st = VELORA_OK;
    const auto sets = batch(s, {qwen3_asr_test::clip(16000), qwen3_asr_test::clip(12000)}, {}, nullptr, st);
    // Both utterances stop on repetition, yet the call returns OK: stops are reported per set,
    // while the session's truncated flag is raised as well.
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].status, VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(sets[1].status, VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(s->truncated);
    EXPECT_EQ(sets[0].full_text.rfind("Helloabc", 0), 0u);
}

} // namespace
