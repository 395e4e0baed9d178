// The canary run: the scripted transcript in both prompt formats, the prompt layouts token by token,
// languages and translation pairs, the punctuation switch, the statuses of the language and length
// checks, both step routes, and batched runs equal to single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary_run.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using canary_test::clip;
using canary_test::ModelPtr;
using velora_test::CanaryFixture;
using velora_test::CanaryProfile;
using velora_test::LogCapture;

// Keeps the order and gives one piece per id, so the layout checks compare readable strings and a
// mismatch names the piece that differs.
std::vector<std::string> pieces(const velora::canary::CanaryModel &m, const std::vector<int32_t> &ids) {
    std::vector<std::string> out;
    for (int32_t id : ids)
        out.push_back(m.vocab.token(id));
    return out;
}

// Each round builds its own model, because the prompt format is part of the profile. The session
// is declared after holder and so is destroyed before the model it runs on.
TEST(CanaryRun, ScriptedFixtureSaysHelloWorldInBothFormats) {
    for (const char *format : {"canary2", "canary"}) {
        SCOPED_TRACE(format);
        CanaryProfile p = CanaryProfile::compact();
        p.prompt_format = format;
        ModelPtr holder;
        const velora::canary::CanaryModel *m = nullptr;
        ASSERT_EQ(canary_test::scripted(m, p, holder), VELORA_OK);
        auto s = canary_test::session(*holder);
        ASSERT_EQ(canary_test::run(s.get(), clip(16000)), VELORA_OK);
        EXPECT_EQ(s->result.full_text, "hello world");
        ASSERT_EQ(s->result.segments.size(), 1u);
        // The single segment carries no end time: a 16000-sample clip still reports 0.
        EXPECT_EQ(s->result.segments[0].t1_ms, 0);
        EXPECT_TRUE(s->result.result_valid);
    }
}

TEST(CanaryRun, PromptLayoutsTokenByToken) {
    const velora::canary::CanaryModel &m = canary_test::scripted_model();
    const velora::canary::CanaryHParams &hp = m.hparams;
    const int32_t en = velora::canary::find_language_id(hp, "en"), de = velora::canary::find_language_id(hp, "de");
    // The full layout when the vocabulary is a single one: 10 pieces, with the source language
    // before the target. The context tests below count on this length of 10.
    const std::vector<std::string> two = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
        "<|nopnc|>",    "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    EXPECT_EQ(pieces(m, velora::canary::build_prompt_canary2(m, hp, en, de, false, {})), two);
    velora::canary::CanaryHParams multi = hp;
    multi.single_sp = false;
    const std::vector<int32_t> prefix = {m.vocab.find("\xE2\x96\x81hello")};
    std::vector<std::string> nine(two.begin() + 1, two.end());
    nine[5] = "<|pnc|>";
    nine.push_back("\xE2\x96\x81hello");
    EXPECT_EQ(pieces(m, velora::canary::build_prompt_canary2(m, multi, en, de, true, prefix)), nine);
    // This format has five pieces: start, source, task, target, punctuation. With equal languages
    // the task is transcribe.
    EXPECT_EQ(pieces(m, velora::canary::build_prompt_canary(hp, en, en, "asr", true)),
              (std::vector<std::string>{"<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|en|>", "<|pnc|>"}));
    // A target other than the source translates whatever the task name says.
    EXPECT_EQ(pieces(m, velora::canary::build_prompt_canary(hp, en, de, "asr", false)),
              (std::vector<std::string>{"<|startoftranscript|>", "<|en|>", "<|translate|>", "<|de|>", "<|nopnc|>"}));
    // Index 2 is the task slot. Without a translate token the builder falls back to the transcribe
    // token even for en to de; when that is missing too there is nothing to put in the slot and
    // the prompt comes back empty.
    velora::canary::CanaryHParams bare = hp;
    bare.translate_id = -1;
    EXPECT_EQ(velora::canary::build_prompt_canary(bare, en, de, "translate", true)[2], hp.transcribe_id);
    bare.transcribe_id = -1;
    EXPECT_TRUE(velora::canary::build_prompt_canary(bare, en, de, "translate", true).empty());
    bare = hp;
    // A required control token that the vocabulary lacks gives an empty prompt, not a shorter one,
    // so callers have to test for empty.
    bare.noitn_id = -1;
    EXPECT_TRUE(velora::canary::build_prompt_canary2(m, bare, en, en, true, {}).empty());
}

TEST(CanaryRun, LanguagesAndTranslationPairs) {
    const velora::canary::CanaryHParams &hp = canary_test::scripted_model().hparams;
    struct Case {
        const char *language, *target;
        int task;
        velora_status expected;
        const char *source_out, *target_out;
    };
    // A null language becomes "en". Transcribing ignores the target (de with target fr gives de,
    // de), and translating without a target uses the source. In the fr to de row the pair is what
    // gets refused, while "xx" is refused because it has no token id.
    const Case cases[] = {
        {nullptr, nullptr, VELORA_TASK_TRANSCRIBE, VELORA_OK, "en", "en"},
        {"de", "fr", VELORA_TASK_TRANSCRIBE, VELORA_OK, "de", "de"},
        {"de", nullptr, VELORA_TASK_TRANSLATE, VELORA_OK, "de", "de"},
        {"en", "de", VELORA_TASK_TRANSLATE, VELORA_OK, "en", "de"},
        {"fr", "de", VELORA_TASK_TRANSLATE, VELORA_ERR_UNSUPPORTED_LANGUAGE, "fr", "de"},
        {"xx", nullptr, VELORA_TASK_TRANSCRIBE, VELORA_ERR_UNSUPPORTED_LANGUAGE, "xx", "xx"},
        {"en", "xx", VELORA_TASK_TRANSLATE, VELORA_ERR_UNSUPPORTED_LANGUAGE, "en", "xx"},
    };
    for (const Case &c : cases) {
        velora_run_params rp = canary_test::params(c.language);
        rp.target_language = c.target;
        rp.task = c.task;
        // resolve_languages only fills in defaults: "xx" passes through it unchanged, and the
        // refusal comes from language_ids below. That is why the resolved names are checked in the
        // failing rows as well.
        const velora::canary::RunLanguages l = velora::canary::resolve_languages(&rp);
        EXPECT_EQ(l.source, c.source_out);
        EXPECT_EQ(l.target, c.target_out);
        int32_t src = 0, tgt = 0;
        EXPECT_EQ(velora::canary::language_ids(hp, l, "t", false, src, tgt), c.expected)
            << (c.language ? c.language : "-") << ">" << (c.target ? c.target : "-");
    }
    // An empty source name matches no advertised pair. An empty pair list, however, means no
    // restriction: fr to de, refused in the table above, is allowed once the list is cleared.
    EXPECT_FALSE(velora::canary::translation_pair_allowed(hp, "", "en"));
    velora::canary::CanaryHParams open = hp;
    open.translation_pairs.clear();
    EXPECT_TRUE(velora::canary::translation_pair_allowed(open, "fr", "de"));
}

TEST(CanaryRun, LanguageAndPairRefusalsReturnTen) {
    auto s = canary_test::session(canary_test::scripted_model());
    velora_run_params rp = canary_test::params("fr");
    rp.task = VELORA_TASK_TRANSLATE;
    rp.target_language = "de";
    // Both refusals return the same status, so the log line is what tells a missing pair from a
    // missing language. The capture has to exist before the first run to see its line.
    LogCapture log;
    EXPECT_EQ(canary_test::run(s.get(), clip(8000), rp), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary run: translation pair 'fr>de' is not advertised"));
    EXPECT_EQ(canary_test::run(s.get(), clip(8000), "xx"), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary run: source language 'xx' has no token id (model supports 3 langs)"));
}

TEST(CanaryRun, PunctuationSwitchEndsThePromptWithNoPnc) {
    // The scripted chain starts at the last prompt piece: with "<|nopnc|>" in place of "<|pnc|>" on the
    // first format the transcript no longer starts with "hello".
    CanaryProfile p = CanaryProfile::compact();
    p.prompt_format = "canary";
    ModelPtr holder;
    const velora::canary::CanaryModel *m = nullptr;
    ASSERT_EQ(canary_test::scripted(m, p, holder), VELORA_OK);
    auto s = canary_test::session(*holder);
    velora_run_params rp = canary_test::params();
    rp.pnc = VELORA_CONTROL_OFF;
    // The status is not checked: off the script nothing here fixes how decoding ends, only that
    // the text differs.
    canary_test::run(s.get(), clip(8000), rp);
    EXPECT_NE(s->result.full_text, "hello world");
}

TEST(CanaryRun, TokenBudgetAndContext) {
    const velora::canary::CanaryHParams &hp = canary_test::scripted_model().hparams;
    struct Case {
        int T, n_ctx, prompt, expected;
    };
    // 80 ms per encoder frame, 12 tokens a second, at least 512, at most n_ctx - prompt.
    const Case cases[] = {{10, 4096, 10, 512}, {1000, 4096, 10, 960}, {1000, 700, 10, 690}, {10, 8, 10, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(velora::canary::token_budget(hp, c.T, c.n_ctx, c.prompt), c.expected) << c.T << " " << c.n_ctx;
    // The smaller of the two limits wins: a session asking for 32 gets 32, while one asking for
    // 640 is held to the model's 64.
    auto s = canary_test::session(canary_test::scripted_model(), 1, 32);
    EXPECT_EQ(velora::canary::context_limit(canary_test::as_canary(s), hp), 32);
    auto t = canary_test::session(canary_test::scripted_model(), 1, 640);
    EXPECT_EQ(velora::canary::context_limit(canary_test::as_canary(t), hp), 64);
}

TEST(CanaryRun, PromptLongerThanTheContextIsRefused) {
    // One position short of the 10-piece prompt, the smallest context shortfall that must be
    // refused.
    auto s = canary_test::session(canary_test::scripted_model(), 1, 9);
    LogCapture log;
    EXPECT_EQ(canary_test::run(s.get(), clip(8000)), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("canary run: a 10-token decoder prompt does not fit the 9-token decoder context"));
    velora_run_params rp = canary_test::params();
    rp.prefix = "hello";
    // canary_run_validate gets the session and the parameters but no samples, so a prompt that
    // cannot fit because of its prefix is refused without any audio.
    EXPECT_EQ(velora::canary::canary_run_validate(s.get(), &rp), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(CanaryRun, LengthLimitIsCheckedAfterThePaddingFrameDrop) {
    CanaryProfile p = CanaryProfile::compact();
    // The limit counts encoder frames, and each of those covers up to 8 feature frames, rounded
    // up.
    p.pos_emb_max_len = 2;
    ModelPtr holder;
    const velora::canary::CanaryModel *m = nullptr;
    ASSERT_EQ(canary_test::scripted(m, p, holder), VELORA_OK);
    auto s = canary_test::session(*holder);
    // 2560 samples: 17 frames with the padding frame (3 encoder frames), 16 without (2).
    EXPECT_EQ(canary_test::run(s.get(), clip(2560)), VELORA_OK);
    LogCapture log;
    // One hop of 160 samples more than the accepted clip: 17 frames are left after the padding
    // frame is dropped, which round up to 3 encoder frames against the limit of 2.
    EXPECT_EQ(canary_test::run(s.get(), clip(2720)), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary run: input too long — 3 encoder frames exceed the 2 the model supports"));
}

TEST(CanaryRun, BudgetStopAndEndFirst) {
    // A context of 12 leaves 2 tokens after the 10-token prompt: "hello world" then the cap.
    auto s = canary_test::session(canary_test::scripted_model(), 1, 11);
    LogCapture log;
    // With 11 positions and a 10-token prompt the budget is 1. "hello" takes it, and the end token
    // has not been reached, so the run reports truncation but still leaves the text decoded so far
    // in the result.
    EXPECT_EQ(canary_test::run(s.get(), clip(8000)), VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->result.full_text, "hello");
    EXPECT_TRUE(log.contains("canary run: output truncated at 1 tokens"));
}

TEST(CanaryRun, BothStepRoutesGiveTheSameText) {
    // This fixture is not scripted, so its output follows from the weights and the audio. Decoding
    // may end normally, at the budget or on a repetition, and the test accepts all three; what
    // must agree is the text.
    const CanaryFixture fx(CanaryProfile::compact(), 7);
    ModelPtr m;
    ASSERT_EQ(canary_test::load_fixture(fx, CanaryFixture::Options{}, m), VELORA_OK);
    std::string texts[2];
    for (int reusable = 0; reusable < 2; ++reusable) {
        // The flag is a global that outlives the session, so it is put back right after the run;
        // otherwise the tests that follow would take the forced route too.
        velora::graph_exec::testing::force_step_graph = reusable != 0;
        auto s = canary_test::session(*m);
        const velora_status st = canary_test::run(s.get(), clip(16000, 5));
        velora::graph_exec::testing::force_step_graph = false;
        EXPECT_TRUE(st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION);
        texts[reusable] = s->result.raw_text;
    }
    // Two empty texts would also be equal, so the comparison below only means something once this
    // holds.
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
}

TEST(CanaryRun, TranscriptPrefixIsContinuedAndKeptInTheRawText) {
    // The scripted chain continues "\u2581hello" with "\u2581world": the prefix is fed, not said.
    auto s = canary_test::session(canary_test::scripted_model());
    velora_run_params rp = canary_test::params();
    rp.prefix = "hello";
    ASSERT_EQ(velora::canary::canary_run_validate(s.get(), &rp), VELORA_OK);
    ASSERT_EQ(canary_test::run(s.get(), clip(8000), rp), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "world");
    EXPECT_EQ(s->result.raw_text, " hello world");
    // A control piece in the prefix is refused before any work.
    rp.prefix = "<|en|> hello";
    EXPECT_NE(velora::canary::canary_run_validate(s.get(), &rp), VELORA_OK);
}

TEST(CanaryRun, PrefixLanguageNeedsItsSubVocabulary) {
    CanaryProfile p = CanaryProfile::compact();
    p.single_sp = false; // sub-vocabularies for "en" and "de" only
    ModelPtr holder;
    const velora::canary::CanaryModel *m = nullptr;
    ASSERT_EQ(canary_test::scripted(m, p, holder), VELORA_OK);
    std::vector<int32_t> ids;
    EXPECT_EQ(velora::canary::encode_canary2_prefix(*m, "hello", "de", ids), VELORA_OK);
    // The ids are decoded with the whole vocabulary, so they must already be numbered in it and
    // not relative to the "de" sub-vocabulary.
    EXPECT_EQ(m->vocab.decode(ids), " hello");
    LogCapture log;
    EXPECT_EQ(velora::canary::encode_canary2_prefix(*m, "hello", "fr", ids), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "canary run: no tokenizer for prefix language 'fr'"));
}

// The counter is the number of polls let through: 0 aborts on the first poll, 2 on the third. It
// keeps falling and is never reset here, so it must be set again before another run.
bool abort_after(void *calls) { return --*static_cast<int *>(calls) < 0; }

TEST(CanaryRun, AbortBeforeAndDuringDecoding) {
    auto s = canary_test::session(canary_test::scripted_model());
    int calls = 0;
    s->abort_callback = abort_after;
    s->abort_user_data = &calls;
    EXPECT_EQ(canary_test::run(s.get(), clip(8000)), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // Polled at the start and before each kept token: the third poll stops after "hello" (the prompt
    // pass's choice) was kept and fed.
    calls = 2;
    // Cleared by hand so that the check after the second run cannot pass on the flag left by the
    // first.
    s->aborted = false;
    EXPECT_EQ(canary_test::run(s.get(), clip(8000)), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(s->result.full_text, "hello");
}

TEST(CanaryRunBatch, BatchedEqualsSingleRuns) {
    velora::canary::CanaryModel &m = canary_test::scripted_model();
    // Three different lengths, so the batch has to keep each clip's own length apart from its
    // neighbours'.
    const std::vector<std::vector<float>> clips = {clip(16000, 1), clip(9000, 2), clip(24000, 3)};
    std::vector<std::string> single;
    for (const auto &c : clips) {
        auto s = canary_test::session(m);
        ASSERT_EQ(canary_test::run(s.get(), c), VELORA_OK);
        single.push_back(s->result.full_text);
    }
    // pcm holds bare pointers into clips, in the same order as the lengths in n. The clips must
    // stay alive and unresized until the batch call returns.
    std::vector<const float *> pcm;
    std::vector<int> n;
    for (const auto &c : clips) {
        pcm.push_back(c.data());
        n.push_back(static_cast<int>(c.size()));
    }
    auto s = canary_test::session(m);
    velora::graph_exec::testing::force_batched_route = true;
    const velora_run_params rp = canary_test::params();
    const velora_status st = velora::canary::canary_run_batch(s.get(), pcm.data(), n.data(), 3, &rp);
    // Reset before the assertion: a failing ASSERT returns from the test at once and would leave
    // the batched route forced for all later tests.
    velora::graph_exec::testing::force_batched_route = false;
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->result_sets[i].status, VELORA_OK);
        EXPECT_EQ(s->result_sets[i].full_text, single[i]) << i;
    }
}

TEST(CanaryRunBatch, PrefixIsIgnoredOnTheBatchedPathAndHonouredSerially) {
    velora::canary::CanaryModel &m = canary_test::scripted_model();
    const std::vector<float> a = clip(8000, 1), b = clip(12000, 2);
    const float *pcm[] = {a.data(), b.data()};
    const int n[] = {8000, 12000};
    velora_run_params rp = canary_test::params();
    rp.prefix = "hello";
    // The same call and prefix on both routes. The batched one starts every clip without the
    // prefix and so says "hello" itself; the serial one feeds the prefix to each clip, and only
    // "world" is left to say.
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched ? "batched" : "serial");
        auto s = canary_test::session(m);
        velora::graph_exec::testing::force_batched_route = batched;
        const velora_status st = velora::canary::canary_run_batch(s.get(), pcm, n, 2, &rp);
        velora::graph_exec::testing::force_batched_route = false;
        ASSERT_EQ(st, VELORA_OK);
        ASSERT_EQ(s->result_sets.size(), 2u);
        for (const auto &r : s->result_sets)
            EXPECT_EQ(r.full_text, batched ? "hello world" : "world");
    }
}

TEST(CanaryRunBatch, TooLongClipGetsItsStatusWhileOthersDecode) {
    CanaryProfile p = CanaryProfile::compact();
    // The short clip has 50 feature frames, so 7 encoder frames, and fits into 20. The long one
    // has 200, so 25, and does not.
    p.pos_emb_max_len = 20;
    ModelPtr holder;
    const velora::canary::CanaryModel *m = nullptr;
    ASSERT_EQ(canary_test::scripted(m, p, holder), VELORA_OK);
    const std::vector<float> short_clip = clip(8000), long_clip = clip(32000);
    const float *pcm[] = {short_clip.data(), long_clip.data()};
    const int n[] = {8000, 32000};
    auto s = canary_test::session(*holder);
    velora::graph_exec::testing::force_batched_route = true;
    LogCapture log;
    const velora_status st = velora::canary::canary_run_batch(s.get(), pcm, n, 2, nullptr);
    velora::graph_exec::testing::force_batched_route = false;
    // A clip that is too long does not fail the call: the error is in that clip's own result set,
    // and callers have to look at each status.
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 2u);
    EXPECT_EQ(s->result_sets[0].full_text, "hello world");
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary run_batch: utterance 1 too long"));
}

} // namespace
