// The moonshine run and run-batch hooks: statuses, the end token as first token, the position cap,
// the repetition stop, KV cache reuse, both single-clip decoder routes, and batched equal to serial.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_run.h"
#include "arch/moonshine/run_parts.h"
#include "graph_exec.h"
#include "harness.h"
#include "result_builder.h"
#include "support/family_load.h"
#include "support/log_capture.h"

namespace {

using moonshine_test::ModelPtr;
using velora::moonshine::MoonshineSession;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::MoonshineFixture;
using velora_test::MoonshineProfile;

// Switches a decoder route on for one scope.
class ForceRoute {
  public:
    // The object keeps a reference to the flag, so the flag must outlive it.
    explicit ForceRoute(bool &flag) : flag_(flag) { flag_ = true; }
    // Stores false, not the earlier value, so two nested scopes on one flag both end with the
    // inner one. An ASSERT that leaves a test early still runs this, so the route does not stay
    // forced for later tests.
    ~ForceRoute() { flag_ = false; }

  private:
    bool &flag_;
};

// A model whose final norm is zero: every logit is 0. The first token (chosen on the host) is then
// id 0; the in-graph arg-max of the later steps picks one fixed id.
ModelPtr flat_model(int eos, int positions) {
    MoonshineFixture fx(MoonshineProfile::compact());
    MoonshineFixture::Options o;
    // One zero for each of the 32 channels of the norm's scale. The scale multiplies the decoder's
    // last hidden state, so the state is zero whatever the audio was.
    o.values["dec.final_norm.weight"] = std::vector<float>(32, 0.0f);
    o.edit = [=](GgufFixture &f) {
        f.set_u32("stt.moonshine.eos_token_id", static_cast<uint32_t>(eos));
        f.set_u32("stt.moonshine.decoder.max_position_embeddings", static_cast<uint32_t>(positions));
    };
    ModelPtr m;
    // An ASSERT cannot be used in a function that returns a value, so a failed load is recorded
    // here and the caller gets whatever m holds. Callers that go on to dereference it check for
    // null first where that matters.
    EXPECT_EQ(moonshine_test::load_fixture(fx, o, m), VELORA_OK);
    return m;
}

// Seed 18: the greedy text differs from clip to clip and runs to the position cap.
const velora::moonshine::MoonshineModel &compact_model() {
    // Tests share this model and cast its const away, because a session is opened on a non-const
    // model. A test that needs other metadata or weights loads a model of its own instead of
    // changing this one.
    return velora_test::load_once<ModelPtr>(
        [](ModelPtr &m) { moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact(), 18), {}, m); });
}

// Runs the hook with default parameters. The argument tests below call the hook directly, since
// this helper always passes a session, a buffer and a parameter block of its own.
velora_status run(velora_session *s, const std::vector<float> &pcm) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    return velora::moonshine::moonshine_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
}

TEST(MoonshineRun, RefusesBadArgumentsAndAborts) {
    auto &m = const_cast<velora::moonshine::MoonshineModel &>(compact_model());
    // One session serves all the calls below, so the refused calls must leave it able to take the
    // later ones.
    auto s = moonshine_test::session(m);
    const std::vector<float> pcm = moonshine_test::clip(16000);
    EXPECT_EQ(velora::moonshine::moonshine_run(nullptr, pcm.data(), 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::moonshine::moonshine_run(s.get(), nullptr, 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::moonshine::moonshine_run(s.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // Too short for the stem: no encoder frame.
    EXPECT_EQ(velora::moonshine::moonshine_run(s.get(), pcm.data(), 894, nullptr), VELORA_ERR_AUDIO_TOO_SHORT);
    // Set only after the argument checks, so that their statuses cannot come from an abort. The
    // same clip would otherwise be long enough to run.
    s->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run(s.get(), pcm), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
}

TEST(MoonshineRun, FirstTokenEndGivesAnInvalidResultAndOk) {
    // All logits are equal, so the first token is id 0, and here id 0 is also the end token.
    // Decoding ends before it has produced any text.
    ModelPtr m = flat_model(/*eos=*/0, 64);
    ASSERT_NE(m, nullptr);
    auto s = moonshine_test::session(*m);
    EXPECT_EQ(run(s.get(), moonshine_test::clip(16000)), VELORA_OK);
    // The status alone does not tell a caller that there is text: an immediate end is VELORA_OK
    // with result_valid false and no segment.
    EXPECT_FALSE(s->result.result_valid);
    EXPECT_TRUE(s->result.segments.empty());
    EXPECT_TRUE(s->result.full_text.empty());
}

// Decoding does not keep the encoder's compute buffers: after a run the session's scheduler holds
// what the decoder graphs need, a fraction of what the encoder of the same clip needed.
TEST(MoonshineRun, DecodingHoldsNoEncoderBuffers) {
    ModelPtr m = flat_model(/*eos=*/2, 128);
    ASSERT_NE(m, nullptr);
    auto s = moonshine_test::session(*m);
    auto &ms = static_cast<MoonshineSession &>(*s);
    // Four seconds, 64000 samples, make the encoder's graph large beside the decoder's, which
    // leaves a clear gap for the factor of two checked at the end.
    const std::vector<float> pcm = moonshine_test::clip(4 * 16000);
    std::vector<float> encoded;
    int32_t t_enc = 0;
    // Encodes on the session that is run later, without decoding, so that the scheduler's size for
    // the encoder alone can be read.
    ASSERT_EQ(velora::moonshine::encode_clip(ms, *m, pcm.data(), static_cast<int>(pcm.size()), encoded, t_enc,
                                             "moonshine run", false),
              VELORA_OK);
    // This has to be read before the run, because the decoder graphs change what the same
    // scheduler holds.
    const size_t encoder_bytes = velora::graph_exec::compute_buffer_bytes(ms);
    ASSERT_GT(encoder_bytes, 0u);
    ASSERT_EQ(run(s.get(), pcm), VELORA_ERR_OUTPUT_REPETITION); // decoded up to the repetition stop
    const size_t decoder_bytes = velora::graph_exec::compute_buffer_bytes(ms);
    EXPECT_GT(decoder_bytes, 0u);
    // A run that kept the encoder's buffers would report at least encoder_bytes here and fail, so
    // the bound need not name an exact size.
    EXPECT_LT(2 * decoder_bytes, encoder_bytes);
}

TEST(MoonshineRun, RepeatingOutputStopsAsRepetitionAndKeepsTheText) {
    // The end id is 2, which the flat model does not pick, so the same token comes up again and
    // again until the repetition guard steps in, before the 128 positions are used.
    ModelPtr m = flat_model(/*eos=*/2, 128);
    auto s = moonshine_test::session(*m);
    EXPECT_EQ(run(s.get(), moonshine_test::clip(16000)), VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(s->repetition);
    // A repetition stop sets both flags, and the result stays valid: the caller gets an error
    // status together with the text decoded so far.
    EXPECT_TRUE(s->truncated);
    EXPECT_TRUE(s->result.result_valid);
    ASSERT_EQ(s->result.segments.size(), 1u);
    // The result is untimed, so both times are 0 although the clip lasts one second.
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 0);
}

// With the repetition guard off, a model with 448 positions that never ends uses positions 0 to 447
// and generates 448 tokens. The switch is read once per process, so the run gets a process of its
// own whatever ran before it in this one.
TEST(MoonshineRun, PositionCapStopsAsTruncated) {
    // In this style the child starts the test binary afresh instead of going on from a fork, so a
    // switch value already read by an earlier test is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child and has to end it. Exit code 0 means that every check held,
    // 1 that some check failed and 2 that the model did not load. The variable is set in the child
    // only, so the other tests keep the guard.
    EXPECT_EXIT(
        {
            setenv("VELORA_NO_REPETITION_GUARD", "1", 1);
            ModelPtr m = flat_model(/*eos=*/2, 448);
            if (m == nullptr) std::exit(2);
            auto s = moonshine_test::session(*m);
            LogCapture log;
            const velora_status st = run(s.get(), moonshine_test::clip(16000));
            int failed = 0;
            auto check = [&](bool ok, const char *what) {
                // An EXPECT that fails in the child would not fail the parent's test. Failures are
                // therefore printed and counted, and the count decides the exit code.
                if (ok) return;
                std::fprintf(stderr, "not as expected: %s\n", what);
                ++failed;
            };
            check(st == VELORA_ERR_OUTPUT_TRUNCATED, "status VELORA_ERR_OUTPUT_TRUNCATED");
            check(log.contains("moonshine run: output truncated at 448 tokens — decode reached the position cap (448)"),
                  "the truncation line");
            check(s->truncated, "the truncated flag");
            check(s->result.result_valid, "a valid result");
            check(static_cast<MoonshineSession &>(*s).kv.n_past[0] == 448, "448 positions used");
            std::exit(failed == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The cache holds what a run decodes: it starts at 64 positions and grows with the decode, on both
// routes, never past the decoder's positions.
TEST(MoonshineRun, KvCacheHoldsThePositionsTheRunUses) {
    // The decoder allows 4096 positions, but the run ends at its first token. A cache sized by the
    // limit would show 4096 here, not 64.
    ModelPtr ends = flat_model(/*eos=*/0, 4096);
    auto s = moonshine_test::session(*ends);
    EXPECT_EQ(run(s.get(), moonshine_test::clip(16000)), VELORA_OK);
    EXPECT_EQ(static_cast<MoonshineSession &>(*s).kv.n_ctx, 64);

    MoonshineFixture::Options o;
    // A limit of 448 lies above 256, so the size reached below comes from doubling and not from
    // the limit.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.moonshine.decoder.max_position_embeddings", 448); };
    ModelPtr long_cap;
    ASSERT_EQ(moonshine_test::load_fixture(MoonshineFixture(MoonshineProfile::compact(), 18), o, long_cap), VELORA_OK);
    // Seed 18 decodes 154 positions of this clip: the cache doubles from 64 to 256.
    const std::vector<float> pcm = moonshine_test::clip(24000, 9);
    std::string raw[2];
    for (int route = 0; route < 2; ++route) {
        SCOPED_TRACE(route == 0 ? "fresh graphs" : "step graph");
        auto grown = moonshine_test::session(*long_cap);
        auto &g = static_cast<MoonshineSession &>(*grown);
        // Both arms are flags of the same type, so the conditional yields the chosen flag itself
        // and the reference in ForceRoute binds to it, not to a copy.
        ForceRoute force(route == 1 ? velora::graph_exec::testing::force_step_graph
                                    : velora::graph_exec::testing::force_fresh_steps);
        // The status is not looked at: this loop is about the cache size and the text, whichever
        // way the decode stops.
        run(grown.get(), pcm);
        // More than 128 positions prove that the second doubling was needed: 64 to 128 to 256.
        EXPECT_GT(g.kv.n_past[0], 128);
        EXPECT_EQ(g.kv.n_ctx, 256);
        raw[route] = grown->result.raw_text;
    }
    EXPECT_FALSE(raw[0].empty());
    // Equal text on both routes after two growths shows that they agree on the entries already
    // cached when the cache grows. The check before it stops two empty texts from passing.
    EXPECT_EQ(raw[0], raw[1]);
}

TEST(MoonshineRun, KvCacheIsReusedWhileTheEncoderLengthRepeats) {
    auto &m = const_cast<velora::moonshine::MoonshineModel &>(compact_model());
    auto s = moonshine_test::session(m);
    auto &ms = static_cast<MoonshineSession &>(*s);
    run(s.get(), moonshine_test::clip(16000));
    ASSERT_NE(ms.kv.buffer, nullptr);
    EXPECT_EQ(ms.kv.n_cross, 40);
    EXPECT_EQ(ms.n_enc_frames, 40);
    // Kept to compare addresses: an unchanged buffer after the second run means that nothing was
    // allocated again for a clip of the same length.
    const ggml_backend_buffer_t first = ms.kv.buffer;
    const std::string text = s->result.full_text;
    run(s.get(), moonshine_test::clip(16000));
    EXPECT_EQ(ms.kv.buffer, first);
    // The reused cache still holds the first run's entries, so equal text shows that they do not
    // leak into the second decode.
    EXPECT_EQ(s->result.full_text, text);
    run(s.get(), moonshine_test::clip(32000));
    // Twice the samples give 82 encoder frames, not 80. The cross part must match the new length,
    // so a cache made for 40 frames cannot serve this clip.
    EXPECT_EQ(ms.kv.n_cross, 82);
}

TEST(MoonshineRun, StepGraphRouteEqualsPerTokenRoute) {
    auto &m = const_cast<velora::moonshine::MoonshineModel &>(compact_model());
    const std::vector<float> pcm = moonshine_test::clip(24000, 9);
    std::string text[2], raw[2];
    velora_status st[2];
    for (int route = 0; route < 2; ++route) {
        // The two routes also get different second arguments for the session, so the comparison
        // covers that setting as well as the route.
        auto s = moonshine_test::session(m, route == 0 ? 1 : 2);
        ForceRoute force(route == 1 ? velora::graph_exec::testing::force_step_graph
                                    : velora::graph_exec::testing::force_fresh_steps);
        st[route] = run(s.get(), pcm);
        text[route] = s->result.full_text;
        raw[route] = s->result.raw_text;
    }
    // The statuses are compared with each other and not with VELORA_OK, because this model's text
    // may run to the position cap.
    EXPECT_EQ(st[0], st[1]);
    EXPECT_EQ(text[0], text[1]);
    EXPECT_EQ(raw[0], raw[1]);
    EXPECT_FALSE(raw[0].empty());
}

TEST(MoonshineRun, ScriptedModelEndsWithTheEndToken) {
    const MoonshineFixture fx(MoonshineProfile::compact());
    ModelPtr m;
    // The scripted options make the model say a fixed text and then stop, so this covers the
    // normal end that the flat models cannot reach with text.
    ASSERT_EQ(moonshine_test::load_fixture(fx, fx.scripted_hello_world(), m), VELORA_OK);
    for (int route = 0; route < 2; ++route) {
        SCOPED_TRACE(route == 0 ? "per-token" : "step graph");
        auto s = moonshine_test::session(*m);
        ForceRoute force(route == 1 ? velora::graph_exec::testing::force_step_graph
                                    : velora::graph_exec::testing::force_fresh_steps);
        const velora_status st = run(s.get(), moonshine_test::clip(20000));
        EXPECT_EQ(st, VELORA_OK);
        // Not truncated means that the end token stopped the decode, not the cap or the guard.
        EXPECT_FALSE(s->truncated);
        EXPECT_EQ(s->result.raw_text, " hello world");
        EXPECT_EQ(s->result.full_text, "hello world");
        ASSERT_EQ(s->result.segments.size(), 1u);
        EXPECT_EQ(s->result.segments[0].text, "hello world");
        // Even a complete result has no times, tokens or words: this family fills in only the text
        // and one segment.
        EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
        EXPECT_TRUE(s->result.tokens.empty());
        EXPECT_TRUE(s->result.words.empty());
    }
}

TEST(MoonshineResult, OneLeadingBlankLeavesTheTextButNotTheRawText) {
    const MoonshineFixture fx(MoonshineProfile::compact());
    ModelPtr m;
    ASSERT_EQ(moonshine_test::load_fixture(fx, {}, m, true), VELORA_OK);
    velora_session::ResultSet r;
    // The three escaped bytes are U+2581, the mark for a word start in SentencePiece vocabularies,
    // and each one becomes a blank. A hex escape takes in every hex digit after it, so a piece
    // starting with a letter from a to f would need its literal split after the mark.
    velora::fill_untimed_result(r, m->vocab, {fx.piece_id("\xE2\x96\x81hello"), fx.piece_id("\xE2\x96\x81world")});
    EXPECT_EQ(r.raw_text, " hello world");
    EXPECT_EQ(r.full_text, "hello world");
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "hello world");
    EXPECT_TRUE(r.result_valid);
    velora_session::ResultSet none;
    // No ids give no segment and an invalid result, the same state that a run leaves when its
    // first token is the end token.
    velora::fill_untimed_result(none, m->vocab, {});
    EXPECT_FALSE(none.result_valid);
    EXPECT_TRUE(none.segments.empty());
}

TEST(MoonshineBatch, BatchedDecoderEqualsSerialRunsClipByClip) {
    auto &m = const_cast<velora::moonshine::MoonshineModel &>(compact_model());
    const std::vector<std::vector<float>> audio = {moonshine_test::clip(16000, 1), moonshine_test::clip(24000, 2),
                                                   moonshine_test::clip(12000, 3)};
    // The second entry is a null clip with a count of 100. It sits between good clips so that a
    // shift in the results behind it would show up.
    std::vector<const float *> pcm = {audio[0].data(), nullptr, audio[1].data(), audio[2].data()};
    std::vector<int> n = {16000, 100, 24000, 12000};
    velora_run_params rp;
    velora_run_params_init(&rp);

    auto serial = moonshine_test::session(m);
    // The call returns VELORA_OK although one clip is bad: a clip's own failure is reported in its
    // result set.
    ASSERT_EQ(velora::moonshine::moonshine_run_batch(serial.get(), pcm.data(), n.data(), 4, &rp), VELORA_OK);
    auto batched = moonshine_test::session(m);
    {
        ForceRoute force(velora::graph_exec::testing::force_batched_route);
        ASSERT_EQ(velora::moonshine::moonshine_run_batch(batched.get(), pcm.data(), n.data(), 4, &rp), VELORA_OK);
        // A second batch of the same geometry reuses the batched cache.
        const auto buffer = static_cast<MoonshineSession &>(*batched).kv.buffer;
        // Emptied so that the four sets compared below come from the second batch, the one that
        // ran on the reused cache.
        batched->result_sets.clear();
        ASSERT_EQ(velora::moonshine::moonshine_run_batch(batched.get(), pcm.data(), n.data(), 4, &rp), VELORA_OK);
        EXPECT_EQ(static_cast<MoonshineSession &>(*batched).kv.buffer, buffer);
        // The cache has four sequences although only three of the clips hold audio.
        EXPECT_EQ(static_cast<MoonshineSession &>(*batched).kv.n_seq, 4);
    }
    ASSERT_EQ(serial->result_sets.size(), 4u);
    ASSERT_EQ(batched->result_sets.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        // Sets are matched by clip index, so a bad clip must keep its place in the output on both
        // sides.
        const auto &a = serial->result_sets[k], &b = batched->result_sets[k];
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.result_valid, b.result_valid);
        EXPECT_EQ(a.full_text, b.full_text);
        EXPECT_EQ(a.raw_text, b.raw_text);
    }
    EXPECT_EQ(batched->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(batched->result_sets[1].result_valid);
    EXPECT_TRUE(batched->result_sets[0].result_valid);
}

// The step loop's failures in the family's words, with the position of the failing step.
TEST(MoonshineRun, StepFailuresAreLoggedInTheFamilysWords) {
    using velora::decode::StepFailure;
    // The flag reused tells a step graph that is kept between steps from one built afresh. It
    // changes the wording for build and compute failures, but not for context and alloc.
    struct Case {
        StepFailure failure;
        bool reused;
        const char *line; // NULL: no line
    };
    const Case cases[] = {
        {StepFailure::context, false, "moonshine run: compute context allocation failed (step) — out of memory."},
        {StepFailure::context, true, "moonshine run: compute context allocation failed (step) — out of memory."},
        {StepFailure::build, false, nullptr},
        {StepFailure::build, true, "moonshine run: build_step_graph failed"},
        {StepFailure::alloc, false, "moonshine run: step graph allocation failed — out of memory."},
        {StepFailure::alloc, true, "moonshine run: step graph allocation failed — out of memory."},
        {StepFailure::compute, false, "moonshine run: decoder compute failed (n_past=17)"},
        {StepFailure::compute, true, "moonshine run: step compute failed (n_past=17)"},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so the line counts below do not include lines from earlier
        // cases.
        LogCapture log;
        // The position 17 shows up only in the two compute lines; the other messages do not
        // mention it.
        velora::moonshine::report_step_failure(c.failure, c.reused, 17);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        // An ASSERT, because the next check reads lines()[0] and must not do so on an empty list.
        ASSERT_EQ(log.lines().size(), 1u) << c.line;
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << log.lines()[0].text;
    }
}

} // namespace
