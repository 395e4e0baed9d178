// The cohere run and run-batch hooks: the scripted transcript, the prompt, the token budget, the
// statuses of the context, budget and language checks, KV cache reuse, and batched equal to serial.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cohere/cohere_run.h"
#include "arch/cohere/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using cohere_test::as_cohere;
using cohere_test::clip;
using cohere_test::ModelPtr;
using velora_test::CohereFixture;
using velora_test::CohereProfile;
using velora_test::LogCapture;

// The full path from samples to text. The model has no timestamps, so the single segment carries
// the whole text with both times at 0.
TEST(CohereRun, ScriptedFixtureSaysHelloWorld) {
    auto s = cohere_test::session(cohere_test::scripted_model());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].text, "hello world");
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 0);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
}

// The prompt is ten pieces in a fixed order. The language piece stands twice, at indices 4 and 5,
// and both must follow the requested language.
TEST(CohereRun, PromptPiecesAndLanguage) {
    const velora::cohere::CohereModel &m = cohere_test::scripted_model();
    const velora::Tokenizer &t = m.vocab;
    struct Case {
        const char *language;
        const char *piece;
    };
    const Case cases[] = {{nullptr, "<|en|>"}, {"de", "<|de|>"}, {"fr", "<|fr|>"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.piece);
        std::vector<int32_t> ids;
        std::string missing;
        // A null language is replaced by "en" here because prompt_ids takes a real string; in a
        // run, run_language makes that choice, as checked at the end.
        ASSERT_EQ(velora::cohere::prompt_ids(m, c.language != nullptr ? c.language : "en", ids, missing), VELORA_OK);
        ASSERT_EQ(ids.size(), 10u);
        const char *expected[] = {
            "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", c.piece, c.piece,
            "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(t.token(ids[i]), expected[i]) << i;
    }
    EXPECT_STREQ(velora::cohere::run_language(nullptr), "en");
}

// The language is wrapped as a vocabulary piece and looked up, so a code the tokenizer lacks is
// refused as a bad argument rather than decoded with a wrong prompt.
TEST(CohereRun, UnknownLanguagePieceIsRefused) {
    auto s = cohere_test::session(cohere_test::scripted_model());
    LogCapture log;
    EXPECT_EQ(cohere_test::run(s.get(), clip(16000), "xx"), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere run: unknown prompt token '<|xx|>'"));
}

TEST(CohereRun, TokenBudget) {
    velora::cohere::CohereHParams hp;
    hp.enc_subsampling_factor = 8;
    hp.frontend.hop_length = 160;
    hp.frontend.sample_rate = 16000;
    struct Case {
        int seconds;
        int n_ctx;
        int budget;
    };
    // 12 tokens per second of audio, at least 512, at most the context after the prompt.
    const Case cases[] = {{5, 1024, 512}, {100, 1024, 1014}, {60, 1024, 720}, {5, 256, 246}, {5, 11, 1}, {5, 10, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        // The budget is computed from encoder frames of 80 ms: 60 s are 750 frames.
        const int T = c.seconds * 1000 / 80;
        EXPECT_EQ(velora::cohere::token_budget(hp, T, c.n_ctx), c.budget);
    }
}

// The smaller of the session's context and the model's maximum wins, and a session value of 0
// stands for the model's. The field is set directly to reach each case with one session.
TEST(CohereRun, ContextLimit) {
    velora::cohere::CohereHParams hp;
    hp.dec_max_seq_len = 1024;
    auto s = cohere_test::session(cohere_test::scripted_model(), 1, 256);
    EXPECT_EQ(velora::cohere::context_limit(as_cohere(s), hp), 256);
    as_cohere(s).n_ctx = 0;
    EXPECT_EQ(velora::cohere::context_limit(as_cohere(s), hp), 1024);
    as_cohere(s).n_ctx = 4096;
    EXPECT_EQ(velora::cohere::context_limit(as_cohere(s), hp), 1024);
}

TEST(CohereRun, ContextBelowThePromptIsRefused) {
    // Nine is the largest context that cannot hold the ten prompt tokens; the refusal must leave
    // no result marked valid.
    for (int n_ctx : {1, 5, 9}) {
        SCOPED_TRACE(n_ctx);
        auto s = cohere_test::session(cohere_test::scripted_model(), 1, n_ctx);
        LogCapture log;
        EXPECT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("is below the 10 prompt tokens"));
        EXPECT_FALSE(s->result.result_valid);
    }
}

// Running out of budget is reported by the status and the session flag, and the text decoded so
// far is kept.
TEST(CohereRun, BudgetStopReturnsTruncatedWithOneWarning) {
    // A context of 11 leaves a budget of one token: "hello" is kept, "world" never comes.
    auto s = cohere_test::session(cohere_test::scripted_model(), 1, 11);
    LogCapture log;
    EXPECT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s->result.full_text, "hello");
    EXPECT_TRUE(s->truncated);
    size_t warnings = 0;
    // Lines are counted, not just searched for, so a warning repeated for one run fails the test.
    // Comparing with 0 requires the message to start the line.
    for (const auto &l : log.lines())
        if (l.level == VELORA_LOG_WARNING && l.text.find("cohere run: output truncated at 1 tokens") == 0) ++warnings;
    EXPECT_EQ(warnings, 1u);
}

// An end token straight after the prompt is a successful run with nothing to say: the status is
// OK, but the result is not valid and holds no segment.
TEST(CohereRun, EndTokenFirstGivesNoSegment) {
    // The last prompt piece's row pulls toward the end token.
    const CohereFixture fx(CohereProfile::compact());
    CohereFixture::Options o = fx.scripted_hello_world();
    std::vector<float> &embd = o.values["dec.embed.token.weight"];
    const int32_t last = fx.piece_id("<|nodiarize|>");
    // The table is flat with 16 values per token, so the row of token id starts at id * 16. It is
    // cleared first, so that only the two values set below give it a direction.
    std::fill(embd.begin() + last * 16, embd.begin() + last * 16 + 16, 0.0f);
    embd[static_cast<size_t>(last * 16 + 4)] = 1.0f;
    embd[static_cast<size_t>(last * 16 + 5)] = -1.0f;
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(fx, o, m), VELORA_OK);
    // Declared after the model, so it is destroyed before the model it uses.
    auto s = cohere_test::session(*m);
    EXPECT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_OK);
    EXPECT_FALSE(s->result.result_valid);
    EXPECT_TRUE(s->result.segments.empty());
    EXPECT_TRUE(s->result.full_text.empty());
}

TEST(CohereRun, RepeatingTokenStopsWithRepetition) {
    // "hello" pulls toward itself: the decode repeats it until the guard stops it (after 64 copies,
    // within the budget of 118 that 128 positions leave).
    CohereProfile p = CohereProfile::compact();
    // The fixture's usual 64 positions would leave a budget of 54, and the decode would end there
    // before reaching 64 copies.
    p.max_seq_len = 128;
    const CohereFixture fx(p);
    CohereFixture::Options o = fx.scripted_hello_world();
    std::vector<float> &embd = o.values["dec.embed.token.weight"];
    const int32_t hello = fx.piece_id("\xE2\x96\x81hello");
    std::fill(embd.begin() + hello * 16, embd.begin() + hello * 16 + 16, 0.0f);
    // The direction of the last prompt piece's row, longer: the best successor of both.
    embd[static_cast<size_t>(hello * 16 + 0)] = 20.0f;
    embd[static_cast<size_t>(hello * 16 + 1)] = -20.0f;
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(fx, o, m), VELORA_OK);
    auto s = cohere_test::session(*m);
    LogCapture log;
    EXPECT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_ERR_OUTPUT_REPETITION);
    // A repetition stop also counts as truncation, so both flags are set. The result stays valid
    // with the repeats reduced to one "hello".
    EXPECT_TRUE(s->repetition);
    EXPECT_TRUE(s->truncated);
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.full_text, "hello");
}

TEST(CohereRun, InputLongerThanThePositionTableIsRefused) {
    const CohereFixture fx(CohereProfile::compact());
    CohereFixture::Options o = fx.scripted_hello_world();
    // Lowers the limit to 10 encoder frames, between the 13 of a 1 s clip and the 7 of a
    // half-second one.
    o.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.cohere.encoder.pos_emb_max_len", 10); };
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(fx, o, m), VELORA_OK);
    auto s = cohere_test::session(*m);
    LogCapture log;
    // 1 s: 101 mel frames, 13 encoder frames.
    EXPECT_EQ(cohere_test::run(s.get(), clip(16000)), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("cohere run: input too long — 13 encoder frames exceed the 10 the model supports"));
    // Half a second is 51 mel frames and 7 encoder frames, which fit. The same session is used to
    // show that a refusal does not spoil later runs.
    EXPECT_EQ(cohere_test::run(s.get(), clip(8000)), VELORA_OK);
}

// The cache is sized by the encoder length, so a second clip of equal length must reuse it and a
// longer one must replace it.
TEST(CohereRun, CacheReusedOnEqualEncoderLength) {
    auto s = cohere_test::session(cohere_test::scripted_model());
    LogCapture log;
    ASSERT_EQ(cohere_test::run(s.get(), clip(16000, 3)), VELORA_OK);
    // The cache's ggml context identifies the allocation, since a new cache would bring a new
    // context.
    const ggml_context *first = as_cohere(s).kv.ctx;
    // Marks where the second run's log begins, because the first run does log its allocation. The
    // log is checked as well as the pointer: a freed context could be followed by another at the
    // same address.
    const size_t lines = log.lines().size();
    ASSERT_EQ(cohere_test::run(s.get(), clip(16000, 5)), VELORA_OK);
    EXPECT_EQ(as_cohere(s).kv.ctx, first);
    bool allocated = false;
    for (size_t i = lines; i < log.lines().size(); ++i)
        allocated = allocated || log.lines()[i].text.find("kv_cache") != std::string::npos;
    EXPECT_FALSE(allocated);
    ASSERT_EQ(cohere_test::run(s.get(), clip(32000, 5)), VELORA_OK);
    // 32000 samples are 201 mel frames, which round up to 26 encoder frames.
    EXPECT_EQ(as_cohere(s).n_enc_frames, 26);
}

// Decoding does not keep the encoder's compute buffers: after a run the session's scheduler holds
// what the decoder graphs need, a fraction of what the encoder of the same clip needed.
TEST(CohereRun, DecodingHoldsNoEncoderBuffers) {
    const velora::cohere::CohereModel &m = cohere_test::scripted_model();
    auto s = cohere_test::session(cohere_test::scripted_model());
    velora::cohere::CohereSession &cs = as_cohere(s);
    const std::vector<float> pcm = clip(4 * 16000);
    int32_t frames = 0, T = 0;
    std::vector<float> encoded;
    // Runs the features and the encoder by hand, the first stages of a run, to stop at the point
    // where the encoder's buffers are still held.
    ASSERT_EQ(velora::cohere::compute_mel(m, pcm.data(), static_cast<int>(pcm.size()), 1, cs.mel, frames), VELORA_OK);
    ASSERT_EQ(velora::cohere::encode_to_host(cs, m, cs.mel, frames, encoded, T, "cohere run"), VELORA_OK);
    // Measured before the full run below, which uses the same session and leaves the decoder's
    // buffers in place of these.
    const size_t encoder_bytes = velora::graph_exec::compute_buffer_bytes(cs);
    ASSERT_GT(encoder_bytes, 0u);
    ASSERT_EQ(cohere_test::run(s.get(), pcm), VELORA_OK);
    const size_t decoder_bytes = velora::graph_exec::compute_buffer_bytes(cs);
    EXPECT_GT(decoder_bytes, 0u);
    // Half is a loose bound: it does not depend on exact graph sizes, yet fails if the encoder's
    // buffers are kept.
    EXPECT_LT(2 * decoder_bytes, encoder_bytes);
}

// The decode can rebuild a graph per token or reuse one step graph. Forcing the second route lets
// a CPU run compare both on the same clip.
TEST(CohereRun, BothStepRoutesGiveTheSameText) {
    for (bool reusable : {false, true}) {
        SCOPED_TRACE(reusable);
        velora::graph_exec::testing::force_step_graph = reusable;
        auto s = cohere_test::session(cohere_test::scripted_model(), 2);
        // Expectations, not assertions, follow the switch: an assertion would leave the test
        // before the global is set back, and later tests would run on the forced route.
        EXPECT_EQ(cohere_test::run(s.get(), clip(24000)), VELORA_OK);
        EXPECT_EQ(s->result.full_text, "hello world");
        velora::graph_exec::testing::force_step_graph = false;
    }
}

// `pcm` and `n` are parallel: entry i of each describes one clip. The run parameters are null, so
// the defaults apply.
velora_status run_batch(velora_session *s, const std::vector<const float *> &pcm, const std::vector<int> &n) {
    return velora::cohere::cohere_run_batch(s, pcm.data(), n.data(), static_cast<int>(pcm.size()), nullptr);
}

TEST(CohereRunBatch, BatchedEqualsSingleRuns) {
    // A seeded (unscripted) model: its transcripts differ from clip to clip.
    ModelPtr m;
    // The weights come from seed 7, so batch rows that were mixed up would show as different
    // texts, which the scripted model could not reveal.
    ASSERT_EQ(cohere_test::load_fixture(CohereFixture(CohereProfile::compact(), 7), {}, m), VELORA_OK);
    const std::vector<std::vector<float>> clips = {clip(16000, 3), clip(9000, 4), clip(24000, 5)};
    std::vector<std::string> single;
    std::vector<int32_t> single_status;
    for (const auto &c : clips) {
        // A context of 40 leaves at most 30 tokens, which bounds a model that may never give the
        // end token. The status is therefore recorded for comparison instead of being expected to
        // be OK.
        auto s = cohere_test::session(*m, 2, 40);
        single_status.push_back(cohere_test::run(s.get(), c));
        single.push_back(s->result.full_text);
    }
    velora::graph_exec::testing::force_batched_route = true;
    auto s = cohere_test::session(*m, 2, 40);
    // The second clip has a length but no samples. It must fail alone, without moving the results
    // of the clips after it.
    const std::vector<const float *> pcm = {clips[0].data(), nullptr, clips[1].data(), clips[2].data()};
    const std::vector<int> n = {16000, 100, 9000, 24000};
    const velora_status st = run_batch(s.get(), pcm, n);
    // Set back before the first assertion, since a failed one returns from the test and would
    // leave the global on for later tests.
    velora::graph_exec::testing::force_batched_route = false;
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 4u);
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    // Positions of the three real clips in the batch; index 1 is the null one.
    const size_t at[] = {0, 2, 3};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(s->result_sets[at[k]].full_text, single[k]);
        // A clip cut off by the budget must report the same status in a batch as on its own, not
        // just the same text.
        EXPECT_EQ(s->result_sets[at[k]].status, single_status[k]);
    }
}

// Without the forced switch the batch is decoded clip by clip; the second half forces the batched
// route with no clip left to decode.
TEST(CohereRunBatch, SerialOnTheCpuAndAllTooLong) {
    auto s = cohere_test::session(cohere_test::scripted_model());
    const std::vector<float> a = clip(16000), b = clip(8000);
    ASSERT_EQ(run_batch(s.get(), {a.data(), b.data()}, {16000, 8000}), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 2u);
    EXPECT_EQ(s->result_sets[0].full_text, "hello world");
    EXPECT_EQ(s->result_sets[1].full_text, "hello world");

    const CohereFixture fx(CohereProfile::compact());
    CohereFixture::Options o = fx.scripted_hello_world();
    // Both clips give 13 encoder frames against a limit of 4, so each is refused.
    o.edit = [](velora_test::GgufFixture &f) { f.set_u32("stt.cohere.encoder.pos_emb_max_len", 4); };
    ModelPtr m;
    ASSERT_EQ(cohere_test::load_fixture(fx, o, m), VELORA_OK);
    velora::graph_exec::testing::force_batched_route = true;
    auto t = cohere_test::session(*m, 2);
    const velora_status st = run_batch(t.get(), {a.data(), a.data()}, {16000, 16000});
    velora::graph_exec::testing::force_batched_route = false;
    // The batch call itself succeeds even though no clip could be decoded; the reason is in the
    // status of each result set.
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(t->result_sets.size(), 2u);
    for (const auto &r : t->result_sets)
        EXPECT_EQ(r.status, VELORA_ERR_AUDIO_TOO_LONG);
}

} // namespace
