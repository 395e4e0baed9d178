// Whole whisper runs through velora_run on scripted models: segments and the seek advance over
// several windows, prompts, prefix and history, temperature fallback, silence skipping, language
// detection and aborts, with exact expected results.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "arch/whisper/compression.h"
#include "arch/whisper/compute.h"
#include "graph_exec.h"
#include "run_harness.h"
#include "scripts.h"
#include "support/log_capture.h"

namespace {

using namespace whisper_test;
using velora_test::LogCapture;

// The decoder input length of the last attempt: the cache holds the input and one row per
// recorded token.
int32_t last_input_length(const ScriptedRun &r, int32_t recorded_tokens) {
    return r.whisper().kv.n_past[0] - recorded_tokens;
}

TEST(WhisperRun, ShortClipGivesTimedSegments) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.params.timestamps = VELORA_TIMESTAMPS_SEGMENT;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}, {"Yo", 400, 800}}));
    EXPECT_EQ(r.full_text(), "HiYo");
    EXPECT_EQ(r.raw_text(), "<|0.00|>Hi<|0.40|><|0.40|>Yo<|0.80|>");
    EXPECT_EQ(velora_returned_timestamp_kind(r.session()), VELORA_TIMESTAMPS_SEGMENT);
    EXPECT_STREQ(velora_detected_language(r.session()), "");
    ASSERT_EQ(r.traces().size(), 1u);
    const velora_whisper_chunk_trace &tr = r.traces()[0];
    EXPECT_EQ(tr.start_ms, 0);
    EXPECT_EQ(tr.end_ms, 1000);
    EXPECT_EQ(tr.temperature_index, 0);
    EXPECT_EQ(tr.skipped, 0);
    EXPECT_GT(tr.avg_logprob, -0.01f);
    EXPECT_EQ(last_input_length(r, 8), 3); // sot, en, transcribe
}

// A clip shorter than the window is padded; no time may lie past its end.
TEST(WhisperRun, TimesStopAtTheEndOfAShortClip) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    ASSERT_EQ(r.run(0.5, o.get()), VELORA_OK);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}, {"Yo", 400, 500}}));

    // Without a timestamp pair the segment would end half a window in (1.00 s).
    ScriptedWhisper w;
    w.chain({w.tokens().transcribe, w.ts(0), 'H', 'i', w.tokens().eot});
    ScriptedRun lone(w);
    ASSERT_TRUE(lone.ok());
    ASSERT_EQ(lone.run(0.25, o.get()), VELORA_OK);
    EXPECT_EQ(lone.segments(), (std::vector<Seg>{{"Hi", 0, 250}}));
    ASSERT_EQ(lone.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(lone.segments(), (std::vector<Seg>{{"Hi", 0, 1000}}));
}

TEST(WhisperRun, WithoutTimestampsOneUntimedSegment) {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    w.chain({t.notimestamps, 'H', 'i', t.eot});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.params.timestamps = VELORA_TIMESTAMPS_NONE;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 0}}));
    EXPECT_EQ(r.full_text(), "Hi");
    EXPECT_EQ(r.raw_text(), "Hi");
    EXPECT_EQ(velora_returned_timestamp_kind(r.session()), VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(last_input_length(r, 2), 4); // sot, en, transcribe, no timestamps
}

// Long form: every window decodes "<|0.00|> Hi <|0.40|><|0.40|> Yo" and resumes at 0.40 s; the
// last window is partial and its segment ends with the recording. The unfinished "Yo" of each
// window is decoded again by the next one, so it enters neither a segment nor the text.
TEST(WhisperRun, LongFormSeeksToTheLastCompleteTimestamp) {
    ScriptedRun r(unfinished_tail());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    ASSERT_EQ(r.run(1.1, o.get()), VELORA_OK);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}, {"Hi", 400, 800}, {"Hi", 800, 1100}}));
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0, 400, 800}));
    std::vector<int64_t> ends;
    for (const auto &t : r.traces())
        ends.push_back(t.end_ms);
    EXPECT_EQ(ends, (std::vector<int64_t>{1000, 1100, 1100}));
    EXPECT_EQ(r.full_text(), "HiHiHi");
    EXPECT_EQ(r.raw_text(), "<|0.00|>Hi<|0.40|><|0.40|><|0.00|>Hi<|0.40|><|0.40|><|0.00|>Hi<|0.40|><|0.40|>");
}

// Exactly one window of samples is short form; one sample more is long form, windowed by the
// front end's frames without padding.
TEST(WhisperRun, OneSampleMoreThanAWindowIsLongForm) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    const std::vector<float> pcm = tone(1.0);
    ASSERT_EQ(velora_run(r.session(), pcm.data(), 16000, o.get()), VELORA_OK);
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0}));
    const std::vector<float> longer = tone(1.0 + 1.0 / 16000.0);
    ASSERT_EQ(longer.size(), 16001u);
    ASSERT_EQ(velora_run(r.session(), longer.data(), 16001, o.get()), VELORA_OK);
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0}));
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}, {"Yo", 400, 800}}));
}

// The reusable step graph (used on GPU backends) decodes exactly as the per-step graphs.
TEST(WhisperRun, ReusableStepGraphDecodesTheSame) {
    ScriptedRun r(unfinished_tail());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    ASSERT_EQ(r.run(1.1, o.get()), VELORA_OK);
    const std::vector<Seg> per_step = r.segments();
    const std::string raw = r.raw_text();
    velora::graph_exec::testing::force_step_graph = true;
    const velora_status st = r.run(1.1, o.get());
    velora::graph_exec::testing::force_step_graph = false;
    ASSERT_EQ(st, VELORA_OK);
    EXPECT_EQ(r.segments(), per_step);
    EXPECT_EQ(r.raw_text(), raw);
}

TEST(WhisperRun, LanguageDetectionOnTheFirstWindow) {
    ScriptedWhisper w = two_segments();
    const auto &t = w.tokens();
    const int32_t de = t.first_language + 2; // "de" in token order
    w.after(t.sot, {{de, 10.0f}, {t.first_language, 9.0f}, {t.nospeech, 5.0f}, {'H', 30.0f}});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.run(1.0), VELORA_OK);
    EXPECT_STREQ(velora_detected_language(r.session()), "de");
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}, {"Yo", 400, 800}}));
    // The no-speech probability is read after the start token: e^5 over the row's softmax sum.
    const double sum = std::exp(10.0) + std::exp(9.0) + std::exp(5.0) + std::exp(30.0) + (t.timestamp_begin + 1501 - 4);
    ASSERT_EQ(r.traces().size(), 1u);
    EXPECT_NEAR(r.traces()[0].no_speech_prob, std::exp(5.0) / sum, 1e-9);
}

// ---- prompts, prefix and history -------------------------------------------------------------------

TEST(WhisperRun, CallerPromptIdsPrecedeTheFirstWindow) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    const std::vector<int32_t> prompt = text_ids("abcde");
    o.ext.prompt_tokens = prompt.data();
    o.ext.n_prompt_tokens = prompt.size();
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(last_input_length(r, 8), 1 + 5 + 3);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}, {"Yo", 400, 800}}));
    // Cut to the budget: the last two ids.
    o.ext.max_prompt_tokens = 2;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(last_input_length(r, 8), 1 + 2 + 3);
}

TEST(WhisperRun, CallerPromptIdsOutsideTheVocabularyAreRefused) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    const ScriptedWhisper probe;
    const auto &t = probe.tokens();
    struct Case {
        std::vector<int32_t> ids;
        const char *line;
    } cases[] = {
        {{'a', 51865}, "whisper run: prompt_tokens[1] = 51865 is outside the vocabulary [0, 51865)"},
        {{-7}, "whisper run: prompt_tokens[0] = -7 is outside the vocabulary [0, 51865)"},
        {{t.prev, 'a'},
         "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the library prepends "
         "it. See velora_whisper_run_ext docs."},
    };
    for (const Case &c : cases) {
        LogCapture log;
        RunOptions o;
        o.ext.prompt_tokens = c.ids.data();
        o.ext.n_prompt_tokens = c.ids.size();
        EXPECT_EQ(r.run(1.0, o.get()), VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        EXPECT_EQ(velora_n_segments(r.session()), 0);
    }
}

TEST(WhisperRun, InitialPromptTextRules) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    struct Case {
        const char *prompt;
        velora_status status;
        const char *line;
    } cases[] = {
        {"hello <|de|> there", VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|de|>\" (id 50261)"},
        {"<|endoftext|>", VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|endoftext|>\" (id 50257)"},
        // Not a vocabulary piece: an ordinary text.
        {"a <|zz|> b", VELORA_OK, nullptr},
        {" \t\n ", VELORA_OK, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        RunOptions o;
        o.params.language = "en";
        o.ext.initial_prompt = c.prompt;
        EXPECT_EQ(r.run(1.0, o.get()), c.status) << c.prompt;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        }
    }
    // Text is encoded after a blank: " ab" is one blank piece and two letters... of the fixture's
    // byte-level vocabulary; a blank-only prompt gives no previous text.
    RunOptions o;
    o.params.language = "en";
    o.ext.initial_prompt = "  ab ";
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(last_input_length(r, 8), 1 + static_cast<int32_t>(fixture_encode(" ab").size()) + 3);
    o.ext.initial_prompt = " \t ";
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(last_input_length(r, 8), 3);
}

TEST(WhisperRun, GenericPromptTextBecomesThePreviousText) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.params.prompt = "  ab  ";
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(last_input_length(r, 8), 1 + static_cast<int32_t>(fixture_encode(" ab").size()) + 3);
    // Only before the first window: a later window starts from the start token.
    ScriptedRun tail(unfinished_tail());
    ASSERT_TRUE(tail.ok());
    ASSERT_EQ(tail.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(tail.window_starts(), (std::vector<int64_t>{0, 400, 800}));
    EXPECT_EQ(last_input_length(tail, 7), 3);
}

TEST(WhisperRun, PromptCombinationsRefused) {
    ScriptedRun r(two_segments());
    ASSERT_TRUE(r.ok());
    const std::vector<int32_t> ids = text_ids("ab");
    struct Case {
        const char *name;
        void (*set)(RunOptions &, const std::vector<int32_t> &);
        velora_status status;
        const char *line;
    } cases[] = {
        {"generic and extension prompt",
         [](RunOptions &o, const std::vector<int32_t> &p) {
             o.params.prompt = "hello";
             o.ext.prompt_tokens = p.data();
             o.ext.n_prompt_tokens = p.size();
         },
         VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
         "initial_prompt/prompt_tokens"},
        {"all segments without conditioning",
         [](RunOptions &o, const std::vector<int32_t> &) { o.ext.prompt_condition = 1; }, VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
        {"prefix with segment timestamps",
         [](RunOptions &o, const std::vector<int32_t> &) {
             o.params.prefix = "   ";
             o.params.timestamps = VELORA_TIMESTAMPS_SEGMENT;
         },
         VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        // A 64-position decoder takes a prefix of at most 31 ids (" a" is two ids in the fixture's
        // vocabulary: sixteen of them make 32).
        {"prefix too long",
         [](RunOptions &o, const std::vector<int32_t> &) {
             static std::string text;
             text.clear();
             for (int i = 0; i < 16; ++i)
                 text += "a ";
             o.params.prefix = text.c_str();
         },
         VELORA_ERR_INVALID_ARGUMENT, "whisper run: transcript prefix is 32 tokens; the limit is 31"},
        // The caller's budget lets the previous text fill the decoder.
        {"input too long",
         [](RunOptions &o, const std::vector<int32_t> &) {
             static const std::vector<int32_t> many(60, 'a');
             o.ext.prompt_tokens = many.data();
             o.ext.n_prompt_tokens = many.size();
             o.ext.max_prompt_tokens = 100;
         },
         VELORA_ERR_INVALID_ARGUMENT, "whisper run: prefix length 64 exceeds decoder context 64"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        RunOptions o;
        o.params.language = "en";
        c.set(o, ids);
        EXPECT_EQ(r.run(1.0, o.get()), c.status) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.name;
        }
    }
}

// A transcript prefix continues the first window (no timestamps under AUTO); the prefix is in the
// raw text, the text after it is what the decoder produced.
TEST(WhisperRun, TranscriptPrefixLeadsTheFirstWindow) {
    const std::vector<int32_t> prefix = fixture_encode(" Hey");

    ScriptedWhisper w;
    w.chain({prefix.back(), ' ', 'y', 'o', w.tokens().eot});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.params.prefix = "  Hey ";
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.full_text(), "yo");
    EXPECT_EQ(r.raw_text(), " Hey yo");
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"yo", 0, 0}}));
    EXPECT_EQ(velora_returned_timestamp_kind(r.session()), VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(last_input_length(r, 3), 4 + static_cast<int32_t>(prefix.size()));
}

// Conditioning on earlier windows: each later window's input carries the earlier segments' tokens
// (a pair's closing timestamp dropped), so the input grows by four ids per window.
TEST(WhisperRun, HistoryOfEarlierWindowsPrecedesLaterOnes) {
    ScriptedRun r(unfinished_tail());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.ext.condition_on_prev_tokens = true;
    ASSERT_EQ(r.run(1.1, o.get()), VELORA_OK);
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0, 400, 800}));
    // Third window: <|startofprev|>, 2 x (<|0.00|> H i <|0.40|>), start, language, task.
    EXPECT_EQ(last_input_length(r, 7), 1 + 8 + 3);
    EXPECT_EQ(r.segments().size(), 3u);
}

// However long the history grows it keeps within half the decoder context. Each window here adds
// 14 ids of history: without that budget the fifth window's input leaves room for four tokens and
// the sixth one's no longer fits the 64-position decoder, which failed the run with VELORA_ERR_INVALID_ARGUMENT.
TEST(WhisperRun, HistoryNeverOutgrowsTheDecoder) {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    const std::vector<int32_t> letters = text_ids("ABCDEFGHIJKL");
    w.chain(join({{t.transcribe, w.ts(0)}, letters, {w.ts(20)}}));
    w.after(w.ts(20), {{w.ts(20), 20.0f}, {'Y', 15.0f}});
    w.chain({'Y', 'o', t.eot});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.ext.condition_on_prev_tokens = true;
    velora_test::LogCapture log;
    ASSERT_EQ(r.run(3.3, o.get()), VELORA_OK);
    EXPECT_FALSE(log.contains("exceeds decoder context"));
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200}));
    const std::vector<Seg> segs = r.segments();
    ASSERT_EQ(segs.size(), 9u);
    for (const Seg &seg : segs)
        EXPECT_EQ(seg.text, "ABCDEFGHIJKL");
    // <|startofprev|>, the last 31 ids of the history, start, language, task.
    EXPECT_EQ(last_input_length(r, 17), 1 + 31 + 3);

    // With a prompt before every window the history gets what the prompt leaves of the half.
    o.ext.prompt_condition = 1;
    const std::vector<int32_t> prompt(25, 'a');
    o.ext.prompt_tokens = prompt.data();
    o.ext.n_prompt_tokens = prompt.size();
    ASSERT_EQ(r.run(3.3, o.get()), VELORA_OK);
    EXPECT_EQ(r.window_starts().size(), 9u);
    EXPECT_EQ(last_input_length(r, 17), 1 + 31 + 3);
}

// ---- temperature fallback and silence ------------------------------------------------------------

// A token that repeats itself: every attempt fails on compression.
ScriptedWhisper looping() {
    ScriptedWhisper w;
    w.chain({w.tokens().transcribe, w.ts(0), 'a'});
    w.after('a', {{'a', 30.0f}});
    return w;
}

TEST(WhisperRun, FallbackLadderEndsWithTheLastAttempt) {
    ScriptedRun r(looping());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.ext.seed = 9;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    ASSERT_EQ(r.traces().size(), 1u);
    const velora_whisper_chunk_trace &tr = r.traces()[0];
    EXPECT_EQ(tr.temperature_index, 5);
    EXPECT_FLOAT_EQ(tr.temperature, 1.0f);
    EXPECT_GT(tr.compression_ratio, 2.4f);
    EXPECT_EQ(tr.skipped, 0);
    // The decoder context ends the attempt: 61 letters after the timestamp, no end of text, so none
    // is appended for the compression ratio.
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{std::string(61, 'a'), 0, 1000}}));
    const std::vector<int32_t> tokens = join({{ScriptedWhisper().ts(0)}, std::vector<int32_t>(61, 'a')});
    EXPECT_FLOAT_EQ(tr.compression_ratio, velora::whisper::compute_compression_ratio_hf(tokens, 51865));
    EXPECT_EQ(last_input_length(r, 61), 3); // the last recorded token was never fed

    // One temperature: the attempt stands whatever the checks say.
    o.ext.temperature_inc = 0.0f;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.traces()[0].temperature_index, 0);
    EXPECT_EQ(r.traces()[0].temperature, 0.0f);
    // A first temperature above 1 is tried alone.
    o.ext.temperature = 1.2f;
    o.ext.temperature_inc = 0.2f;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.traces()[0].temperature_index, 0);
    EXPECT_FLOAT_EQ(r.traces()[0].temperature, 1.2f);
}

// The average log-probability of a sampled attempt is measured on the model's own distribution: a
// confident decode at 0.2 is accepted at once, with the average of its raw-row log-softmax values.
TEST(WhisperRun, SampledAttemptIsJudgedOnTheRawDistribution) {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    w.chain({t.transcribe, w.ts(0), 'H', 'i', w.ts(20), t.eot}, 12.0f);
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.ext.temperature = 0.2f;
    o.ext.seed = 3;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    ASSERT_EQ(r.traces().size(), 1u);
    EXPECT_EQ(r.traces()[0].temperature_index, 0);
    EXPECT_FLOAT_EQ(r.traces()[0].temperature, 0.2f);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}}));
    // Each chosen token has logit 12 against the ids the rules leave at 0. Below the first
    // timestamp 29 ids are suppressed and the no-timestamps id is masked. Choices: <|0.00|> among
    // 51 timestamps; H among the text ids; i among them and the timestamps from 0.02 s; <|0.40|>,
    // whose weight masks all text, among those timestamps; the end among the 100 unsuppressed
    // special ids and the timestamps from 0.40 s.
    const double text = t.timestamp_begin - 1 - 29;
    const double zeros[] = {50, text - 1, text - 1 + 1500, 1500 - 1, 100 - 1 + 1481};
    double sum = 0.0;
    for (double z : zeros)
        sum += -std::log1p(z * std::exp(-12.0));
    EXPECT_NEAR(r.traces()[0].avg_logprob, sum / 5, 1e-4);
}

// A loop that only sampling can leave: greedy decoding fails on compression, a sampled attempt
// ends the loop and passes both checks; the same seed gives the same result.
TEST(WhisperRun, FallbackToASampledAttempt) {
    ScriptedRun r(sampled_loop());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.ext.seed = 1234;
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    ASSERT_EQ(r.traces().size(), 1u);
    const velora_whisper_chunk_trace first = r.traces()[0];
    EXPECT_GE(first.temperature_index, 1);
    EXPECT_LE(first.compression_ratio, 2.4f);
    EXPECT_GE(first.avg_logprob, -1.0f);
    const std::vector<Seg> segs = r.segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].text.back(), 'b');
    EXPECT_EQ(segs[0].text.find_first_not_of('a'), segs[0].text.size() - 1);
    EXPECT_EQ(segs[0].t1, 200);
    ASSERT_EQ(r.run(1.0, o.get()), VELORA_OK);
    EXPECT_EQ(r.segments(), segs);
    EXPECT_EQ(r.traces()[0].temperature_index, first.temperature_index);
}

// Low confidence with a likely no-speech token: the window is silence, skipped at the first
// temperature; it advances by the whole window and leaves no segment and no history.
ScriptedWhisper silent() {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    w.after(t.sot, {{t.nospeech, 15.0f}});
    return w;
}

TEST(WhisperRun, SilentWindowsAreSkipped) {
    ScriptedRun r(silent());
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.ext.condition_on_prev_tokens = true;
    ASSERT_EQ(r.run(2.5, o.get()), VELORA_OK);
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0, 1000, 2000}));
    for (const auto &tr : r.traces()) {
        EXPECT_EQ(tr.skipped, 1);
        EXPECT_EQ(tr.temperature_index, 0);
        EXPECT_LT(tr.avg_logprob, -1.0f);
        EXPECT_GT(tr.no_speech_prob, 0.9f);
    }
    EXPECT_TRUE(r.segments().empty());
    EXPECT_EQ(r.full_text(), "");
    EXPECT_TRUE(r.whisper().kv.n_past[0] > 0);
}

// The prefix makes the first window speech; the later windows (plain input) are silence.
TEST(WhisperRun, SpeechThenSilence) {
    const std::vector<int32_t> prefix = fixture_encode(" Hey");
    ScriptedWhisper w = silent();
    w.chain({prefix.back(), 'H', 'i', w.tokens().eot});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    RunOptions o;
    o.params.language = "en";
    o.params.prefix = "Hey";
    ASSERT_EQ(r.run(2.5, o.get()), VELORA_OK);
    std::vector<int> skipped;
    for (const auto &tr : r.traces())
        skipped.push_back(tr.skipped);
    EXPECT_EQ(skipped, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(r.window_starts(), (std::vector<int64_t>{0, 1000, 2000}));
    EXPECT_EQ(r.full_text(), "Hi");
}

// ---- abort -------------------------------------------------------------------------------------------

// Stops as soon as the first window's trace is there.
bool after_first_window(void *user) {
    auto *r = static_cast<ScriptedRun *>(user);
    return !r->traces().empty();
}

TEST(WhisperRun, AbortKeepsTheFinishedWindows) {
    ScriptedRun r(unfinished_tail());
    ASSERT_TRUE(r.ok());
    velora_set_abort_callback(r.session(), after_first_window, &r);
    RunOptions o;
    o.params.language = "en";
    EXPECT_EQ(r.run(1.1, o.get()), VELORA_ERR_ABORTED);
    EXPECT_EQ(r.segments(), (std::vector<Seg>{{"Hi", 0, 400}}));
    EXPECT_EQ(r.full_text(), "Hi");
    EXPECT_EQ(r.traces().size(), 1u);
}

} // namespace
