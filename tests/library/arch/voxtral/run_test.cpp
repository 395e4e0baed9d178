// The voxtral run: the scripted phrase end to end, windows and segment times, text trimming, the
// context check and the budget and repetition stops (statuses 17, 18, 19), abort per window and per
// step, the chunked prefill, and a KV cache grown during decoding against a large one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/voxtral/prompt.h"
#include "arch/voxtral/run_parts.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace voxtral_test;
using velora_test::LogCapture;
using velora_test::ScopedEnv;
namespace vx = velora::voxtral;

struct Run : testing::Test {
    VoxtralFixture fx{VoxtralProfile::compact()};

    // ASSERT macros need a void function, so a failed load is only recorded here and null goes
    // back. Each caller asserts on the pointer again before using it.
    ModelPtr with(const VoxtralFixture::Options &o) {
        ModelPtr m = loaded(fx, o);
        EXPECT_NE(m, nullptr);
        return m;
    }
};

TEST_F(Run, ScriptedPhraseOneSegment) {
    ModelPtr m = with(fx.scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    struct Case {
        int samples;
        // The end time is the clip's own length at 16 samples per millisecond, not the padded
        // window's: 8000 samples give 500 ms, and a single sample rounds down to 0.
        int64_t t1_ms;
        size_t tokens;
    };
    // One sample is one window; 1.0 s is two, the second mostly silence.
    for (const Case &c : std::vector<Case>{{1, 0, 10}, {8000, 500, 10}, {16000, 1000, 20}}) {
        SCOPED_TRACE(c.samples);
        // The three cases share one session, so each run has to replace the earlier result and
        // embeddings rather than append to them.
        ASSERT_EQ(run(s, clip(c.samples)), VELORA_OK);
        EXPECT_EQ(s->result.full_text, "Hello.");
        ASSERT_EQ(s->result.segments.size(), 1u);
        EXPECT_EQ(s->result.segments[0].text, "Hello.");
        EXPECT_EQ(s->result.segments[0].t0_ms, 0);
        EXPECT_EQ(s->result.segments[0].t1_ms, c.t1_ms);
        EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
        EXPECT_TRUE(s->result.result_valid);
        // An audio token is a row of 32 floats here, so the two windows of the 1.0 s clip leave 20
        // * 32 = 640 floats.
        EXPECT_EQ(vs(s).audio_embd.size(), c.tokens * 32);
    }
    // A null buffer with a positive count and a real buffer with a count of zero are both refused.
    EXPECT_EQ(vx::run(s.get(), nullptr, 10, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vx::run(s.get(), clip(10).data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

TEST_F(Run, ThirtySecondDefaultWindow) {
    VoxtralProfile p;
    p.window_samples = 0;
    p.source_positions = 1500;
    const VoxtralFixture wide(p);
    ModelPtr m = loaded(wide, wide.scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    // 31 s is one second more than a window, so a second window is encoded in full: 2 * 375
    // tokens. The segment still ends at 31000 ms, not at the 60 s the windows span.
    ASSERT_EQ(run(s, clip(31 * 16000)), VELORA_OK);
    EXPECT_EQ(vs(s).audio_embd.size(), size_t{2 * 375 * 32});
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t1_ms, 31000);
    EXPECT_EQ(s->result.full_text, "Hello.");
}

TEST_F(Run, TextTrimmedAndEmptyAnswer) {
    struct Case {
        // The prompt ends with [TRANSCRIBE], so the entry after it is the first token generated,
        // and "</s>" ends the answer.
        std::vector<std::string> chain;
        std::string raw, full;
    };
    const std::string world = velora_test::byte_level(" world");
    for (const Case &c :
         std::vector<Case>{{{"[TRANSCRIBE]", world, "</s>"}, " world", "world"}, {{"[TRANSCRIBE]", "</s>"}, "", ""}}) {
        SCOPED_TRACE(c.raw);
        ModelPtr m = with(fx.scripted_chain(c.chain));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(*m);
        ASSERT_EQ(run(s, clip(4000)), VELORA_OK);
        // The raw text keeps the leading space and only the full text is trimmed. An answer with
        // no text is still a success with one segment, which spans the clip: 4000 / 16 = 250 ms.
        EXPECT_EQ(s->result.raw_text, c.raw);
        EXPECT_EQ(s->result.full_text, c.full);
        ASSERT_EQ(s->result.segments.size(), 1u);
        EXPECT_EQ(s->result.segments[0].t1_ms, 250);
    }
}

TEST_F(Run, ContextCheckAtTheReserve) {
    ModelPtr m = with(fx.scripted_hello());
    ASSERT_NE(m, nullptr);
    // One window: 3 + 10 audio + [/INST] [TRANSCRIBE] = 15 tokens, which 463 positions just hold.
    SessionPtr fits = session(*m, 0, 463);
    // The reserve is the 448-token generation budget: 15 + 448 = 463. One position less has to
    // fail before any text or segment is stored.
    EXPECT_EQ(run(fits, clip(4000)), VELORA_OK);
    SessionPtr tight = session(*m, 0, 462);
    LogCapture log;
    EXPECT_EQ(run(tight, clip(4000)), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "voxtral run: input too long — 10 audio tokens + 5 prompt exceed the 462-token context (need "
                        "463 incl. generation reserve). Shorten the audio (see velora_capabilities.max_audio_ms) or "
                        "split it into segments."));
    EXPECT_TRUE(tight->result.full_text.empty());
    EXPECT_TRUE(tight->result.segments.empty());
}

TEST_F(Run, BudgetAndRepetitionStops) {
    {
        // "Hello" "." "Hello" "." ...: the guard stops it with the repeats dropped.
        ModelPtr m = with(fx.scripted_chain({"[TRANSCRIBE]", "Hello", "."}, 1));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(*m);
        // A stop by the guard is reported as an error, yet the text decoded up to the repeats
        // stays in the result.
        EXPECT_EQ(run(s, clip(4000)), VELORA_ERR_OUTPUT_REPETITION);
        EXPECT_EQ(s->result.full_text, "Hello.");
        // A repetition stop sets both flags, while the budget stop below sets only truncated, so
        // the repetition flag is what tells the two apart.
        EXPECT_TRUE(s->repetition);
        EXPECT_TRUE(s->truncated);
    }
    const VoxtralFixture wide(VoxtralProfile::wide());
    // 448 tokens do not complete two rounds of a 260-token cycle (520), so no full round is ever
    // seen twice.
    ModelPtr m = loaded(wide, wide.scripted_cycle("[TRANSCRIBE]", 260));
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    LogCapture log;
    // A 260-token cycle is no repetition to the guard: the 448-token budget stops it.
    EXPECT_EQ(run(s, clip(4000)), VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("voxtral run: output truncated at 448 tokens"));
    EXPECT_TRUE(s->truncated);
    EXPECT_FALSE(s->repetition);
    EXPECT_FALSE(s->result.full_text.empty());
}

// Asks for an abort from the poll numbered "at" onwards. The counter also goes up on later polls,
// so calls == at proves that the run stopped at the first true answer.
struct AbortAfter {
    int calls = 0;
    int at = 0;
    static bool poll(void *self) {
        auto *a = static_cast<AbortAfter *>(self);
        return ++a->calls >= a->at;
    }
};

TEST_F(Run, AbortPerWindowAndPerStep) {
    const VoxtralFixture wide(VoxtralProfile::wide());
    ModelPtr m = loaded(wide, wide.scripted_cycle("[TRANSCRIBE]", 260));
    ASSERT_NE(m, nullptr);
    // Polls: 1 at the start, 2 and 3 before the two windows, then one before every step.
    struct Case {
        int at;
        int calls;
    };
    // Poll 4 is the first decoding step, so 40 aborts before the 37th. The long cycle keeps the
    // decoder busy until then; a short phrase would end before that poll came.
    for (const Case &c : std::vector<Case>{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {40, 40}}) {
        SCOPED_TRACE(c.at);
        SessionPtr s = session(*m);
        AbortAfter a;
        a.at = c.at;
        s->abort_callback = AbortAfter::poll;
        s->abort_user_data = &a;
        EXPECT_EQ(run(s, clip(16000)), VELORA_ERR_ABORTED);
        EXPECT_EQ(a.calls, c.calls);
        EXPECT_TRUE(s->result.full_text.empty());
        EXPECT_TRUE(s->result.segments.empty());
    }
}

// A prompt of 400 tokens: 39 windows of 10 audio tokens and a six-token instruction.
struct LongPrompt {
    // The instruct prompt ends at [/INST], without [TRANSCRIBE]: 3 leading tokens + 390 audio + 6
    // for the letters + 1 = 400.
    vx::Prompt p;
    LongPrompt(const vx::VoxtralModel &m) {
        p.n_audio = 390;
        p.instruct = true;
        EXPECT_EQ(vx::build_instruct_prompt(m, "abcdef", p.n_audio, p.ids, p.audio_start, p.suffix), VELORA_OK);
    }
};

TEST_F(Run, ChunkedPrefillAgreesWithOneShot) {
    ModelPtr m = with({}); // seeded weights: attention reads every cached row
    ASSERT_NE(m, nullptr);
    const LongPrompt lp(*m);
    ASSERT_EQ(lp.p.ids.size(), 400u);
    // The result goes out by reference because ASSERT_EQ needs a lambda that returns void. A new
    // session on each call keeps the cached rows of one decode out of the other.
    auto decode = [&](std::vector<int32_t> &tokens) {
        SessionPtr s = session(*m, 0, 900);
        // The embeddings are filled in directly, 390 rows of 32 floats from a fixed seed, so both
        // decodes get the same audio and no encoder runs.
        vs(s).audio_embd = clip(390 * 32, 9);
        velora::llm::Stop stop = velora::llm::Stop::end_token;
        ASSERT_EQ(vx::decode_prompt(vs(s), *m, lp.p, 900, tokens, stop), VELORA_OK);
    };
    std::vector<int32_t> one_shot, chunked;
    decode(one_shot);
    {
        // 400 tokens make six full chunks of 64 (384) and a last one of 16. The variable is set
        // only in this scope, after the one-shot decode is done.
        ScopedEnv chunk("VELORA_PREFILL_CHUNK", "64");
        LogCapture log;
        decode(chunked);
        EXPECT_TRUE(log.contains("voxtral prefill: 400 tokens in 7 chunks of 64"));
    }
    ASSERT_GE(one_shot.size(), 2u);
    // Only a common prefix of at most 16 tokens is compared. Other graph shapes can round
    // differently, and once greedy decoding picks one other token, everything after it may differ.
    const size_t n = std::min<size_t>({one_shot.size(), chunked.size(), 16});
    EXPECT_EQ(std::vector<int32_t>(chunked.begin(), chunked.begin() + static_cast<long>(n)),
              std::vector<int32_t>(one_shot.begin(), one_shot.begin() + static_cast<long>(n)));
}

TEST_F(Run, GrownCacheEqualsLargeOne) {
    const VoxtralFixture wide(VoxtralProfile::wide());
    ModelPtr m = loaded(wide, wide.scripted_cycle("[/INST]", 260));
    ASSERT_NE(m, nullptr);
    vx::Prompt p;
    p.n_audio = 10;
    p.instruct = true; // the budget is the context left: decoding passes the first 1024-row window
    ASSERT_EQ(vx::build_instruct_prompt(*m, "abc", p.n_audio, p.ids, p.audio_start, p.suffix), VELORA_OK);
    const int32_t C = 1500, T = static_cast<int32_t>(p.ids.size());

    SessionPtr grown = session(*m);
    vs(grown).kv.free(); // the run makes the cache it needs and grows it
    // Audio rows are 272 floats wide in this profile, against 32 in the compact one.
    vs(grown).audio_embd = clip(10 * 272, 5);
    std::vector<int32_t> a;
    velora::llm::Stop stop = velora::llm::Stop::end_token;
    ASSERT_EQ(vx::decode_prompt(vs(grown), *m, p, C, a, stop), VELORA_OK);
    EXPECT_EQ(stop, velora::llm::Stop::budget);
    EXPECT_GE(vs(grown).kv.n_ctx, C);

    // The same prompt over a 4096-row cache and one fixed window of C rows.
    SessionPtr large = session(*m);
    vx::VoxtralSession &ls = vs(large);
    ls.audio_embd = vs(grown).audio_embd;
    const velora::llm::DecoderView view = vx::decoder_view(m->weights, m->hparams);
    velora::llm::SplicedPrompt sp{p.ids.data(), T, ls.audio_embd.data(), p.audio_start, p.n_audio, false};
    velora::llm::PrefillOpts po;
    po.flash = ls.dec_flash;
    velora::llm::PrefillOutcome pre;
    // Prefill and greedy decoding are called directly from here on, so the scheduler they run on
    // is ensured first.
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(ls, m->plan, "voxtral"));
    ASSERT_EQ(velora::llm::run_prefill(ls, view, ls.kv, sp, po, "t", 64u << 20, pre), VELORA_OK);
    // The prefill already chooses the first token. It has to open the list, as the greedy loop
    // continues from it.
    std::vector<int32_t> b = {pre.first_token};
    velora::llm::GreedyConfig gc;
    gc.eos = m->hparams.eos_token_id;
    gc.budget = C - T;
    // Window and capacity both start at C, so this decode never changes its window, unlike the
    // grown one. The prompt is 3 + 10 + 3 + 1 = 17 tokens, which leaves a budget of 1483.
    gc.n_kv = gc.kv_cap = C;
    gc.backend = m->plan.primary;
    gc.flash = ls.dec_flash;
    ASSERT_EQ(velora::llm::run_greedy(ls, view, ls.kv, gc, b, stop), VELORA_OK);
    // More than 1100 tokens show that decoding really went past the first 1024 rows; a shorter
    // answer could match without any growth.
    EXPECT_GT(a.size(), size_t{1100});
    EXPECT_EQ(a, b);
}

} // namespace
