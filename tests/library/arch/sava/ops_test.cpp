// The voice-activity and turn operations: chunked scoring with abort, batched turn steps in groups
// equal to single steps, their preconditions, abort of one session, and the debug dumps.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "debug_dump.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using sava_test::ModelPtr;
using velora::sava::Model;
using velora_test::SavaFixture;
using velora_test::SavaProfile;

// Shared between a test and count_polls through abort_user_data. polls is raised before the
// comparison, so the default abort_at of -1 never matches and the callback then just counts.
struct Counter {
    int polls = 0;
    int abort_at = -1; // poll number (from 1) that answers true
};

bool count_polls(void *user) {
    Counter &c = *static_cast<Counter *>(user);
    return ++c.polls == c.abort_at;
}

// A call with no frames may pass null for both buffers: it still allocates the stream's state and
// returns OK, without asking the abort callback. The 130 frames that follow are polled once for
// each part.
TEST(SavaVad, ScoringZeroFramesCreatesTheStateAndLongCallsRunInChunksOf64) {
    const Model &m = sava_test::tiny_model();
    sava_test::VadPtr v = sava_test::new_vad(m);
    Counter c;
    v->abort_callback = count_polls;
    v->abort_user_data = &c;
    EXPECT_EQ(velora::sava::vad_score(v.get(), nullptr, 0, nullptr), VELORA_OK);
    EXPECT_NE(v->stream.state_buffer, nullptr);
    EXPECT_EQ(c.polls, 0);
    const std::vector<float> pcm = sava_test::audio(m, 130);
    std::vector<float> probs(130, -1.0f);
    ASSERT_EQ(velora::sava::vad_score(v.get(), pcm.data(), 130, probs.data()), VELORA_OK);
    EXPECT_EQ(c.polls, 3); // 64, 64 and 2 frames
    EXPECT_EQ(v->stream.position, 130);
    EXPECT_EQ(v->stream.graph.built_frames, 2);
    for (float p : probs)
        EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
}

// The poll comes before the chunk it guards. Aborting on poll 1 leaves the position at 0, while
// poll 2 comes after the first 64 frames have been taken in, so the position stays at 64 although
// the call returns VELORA_ERR_ABORTED.
TEST(SavaVad, AbortOnTheFirstPollConsumesNothingAndALaterOneKeepsEarlierChunks) {
    const Model &m = sava_test::tiny_model();
    const std::vector<float> pcm = sava_test::audio(m, 130);
    std::vector<float> probs(130);
    for (const int at : {1, 2}) {
        sava_test::VadPtr v = sava_test::new_vad(m);
        Counter c;
        c.abort_at = at;
        v->abort_callback = count_polls;
        v->abort_user_data = &c;
        EXPECT_EQ(velora::sava::vad_score(v.get(), pcm.data(), 130, probs.data()), VELORA_ERR_ABORTED);
        EXPECT_TRUE(v->aborted);
        EXPECT_EQ(v->stream.position, at == 1 ? 0 : 64);
    }
}

// A long call runs its whole steps as one chained graph, reused by the next long call; an abort
// answered inside the group keeps the steps before it, and the stream then goes on as if whole.
TEST(SavaVad, WholeStepsShareOneChainedGraphAndAnAbortInsideKeepsTheStepsBefore) {
    const Model &m = sava_test::tiny_model();
    const size_t frame = static_cast<size_t>(m.hparams.frame_samples);
    const std::vector<float> pcm = sava_test::audio(m, 400, 7);
    sava_test::VadPtr v = sava_test::new_vad(m);
    Counter c;
    v->abort_callback = count_polls;
    v->abort_user_data = &c;
    std::vector<float> whole(400, -1.0f), again(400, -1.0f);
    ASSERT_EQ(velora::sava::vad_score(v.get(), pcm.data(), 400, whole.data()), VELORA_OK);
    EXPECT_EQ(c.polls, 7); // once per step: six chained steps of 64, then 16 frames
    EXPECT_EQ(v->stream.chain_graph.built_frames, 384);
    EXPECT_EQ(v->stream.graph.built_frames, 16);
    EXPECT_EQ(v->stream.position, 400);
    // The reset returns the stream to its start but keeps the chained graph, so the same audio
    // must give bit-equal scores with builds still at 1.
    velora::sava::vad_reset(v.get());
    ASSERT_EQ(velora::sava::vad_score(v.get(), pcm.data(), 400, again.data()), VELORA_OK);
    EXPECT_EQ(v->stream.chain_graph.builds, 1);
    EXPECT_EQ(again, whole);

    for (const int at : {2, 3}) {
        SCOPED_TRACE(at);
        sava_test::VadPtr a = sava_test::new_vad(m);
        Counter ca;
        ca.abort_at = at;
        a->abort_callback = count_polls;
        a->abort_user_data = &ca;
        std::vector<float> probs(400, -1.0f);
        EXPECT_EQ(velora::sava::vad_score(a.get(), pcm.data(), 400, probs.data()), VELORA_ERR_ABORTED);
        // Poll number at precedes step number at, so at - 1 steps are complete: 64 frames for 2,
        // 128 for 3.
        const int64_t kept = 64 * (at - 1);
        ASSERT_EQ(a->stream.position, kept);
        // Without the callback the session can finish. The caller resumes at the stream's
        // position: the samples move on by kept * frame, the scores by kept, and 336 or 272 frames
        // remain.
        a->abort_callback = nullptr;
        ASSERT_EQ(velora::sava::vad_score(a.get(), pcm.data() + static_cast<size_t>(kept) * frame, 400 - kept,
                                          probs.data() + kept),
                  VELORA_OK);
        // The first kept scores come from the aborted call and the rest from the resumed one;
        // exact equality shows that no frame was lost or repeated.
        for (size_t f = 0; f < 400; ++f)
            ASSERT_EQ(probs[f], whole[f]) << "frame " << f;
    }
}

TEST(SavaVad, VoiceActivityScoresEqualTheTurnStepsSpeechOutput) {
    const Model &m = sava_test::tiny_model();
    const std::vector<float> pcm = sava_test::audio(m, 20, 4);
    sava_test::VadPtr v = sava_test::new_vad(m);
    sava_test::TurnPtr t = sava_test::new_turn(m);
    std::vector<float> probs(20), turn(20), speech(20);
    ASSERT_EQ(velora::sava::vad_score(v.get(), pcm.data(), 20, probs.data()), VELORA_OK);
    ASSERT_EQ(velora::sava::turn_step(t.get(), pcm.data(), 20, turn.data(), speech.data()), VELORA_OK);
    EXPECT_EQ(probs, speech);
}

// n sessions stepped frame by frame in batches and one by one give the same outputs.
void expect_batch_equals_single(const Model &m, int n, int frames) {
    // The helper returns void because GoogleTest's ASSERT macros leave the function they stand in
    // with a plain return. Session i gets its own audio, made with i + 1, so outputs swapped
    // between sessions would show up.
    std::vector<sava_test::TurnPtr> batched, single;
    std::vector<std::vector<float>> audio;
    for (int i = 0; i < n; ++i) {
        batched.push_back(sava_test::new_turn(m));
        single.push_back(sava_test::new_turn(m));
        audio.push_back(sava_test::audio(m, frames, static_cast<uint32_t>(i + 1)));
    }
    std::vector<velora_turn_session *> sessions;
    for (auto &s : batched)
        sessions.push_back(s.get());
    for (int f = 0; f < frames; ++f) {
        std::vector<const float *> pcm;
        for (int i = 0; i < n; ++i)
            pcm.push_back(audio[static_cast<size_t>(i)].data() + f * m.hparams.frame_samples);
        std::vector<float> turn(static_cast<size_t>(n)), speech(static_cast<size_t>(n));
        ASSERT_EQ(velora::sava::turn_step_batch(sessions.data(), n, 1, pcm.data(), turn.data(), speech.data()),
                  VELORA_OK);
        for (int i = 0; i < n; ++i) {
            float t = 0.0f, s = 0.0f;
            ASSERT_EQ(
                velora::sava::turn_step(single[static_cast<size_t>(i)].get(), pcm[static_cast<size_t>(i)], 1, &t, &s),
                VELORA_OK);
            // Near and not equal: the two sides can run graphs of different widths, such as five
            // columns against a single frame padded to four, and rounding may then differ
            // slightly.
            ASSERT_NEAR(turn[static_cast<size_t>(i)], t, 2e-5) << "session " << i << " frame " << f;
            ASSERT_NEAR(speech[static_cast<size_t>(i)], s, 2e-5) << "session " << i << " frame " << f;
        }
    }
    // A steady set of sessions reuses each group's graph.
    EXPECT_EQ(batched[0]->batch_graph.builds, 1);
}

// The session counts lie on both sides of the four-column minimum. Six frames run past the tiny
// model's three look-ahead frames, so the speech comparison covers computed values as well as the
// forced ones.
TEST(SavaTurnBatch, BatchedStepsEqualSingleSteps) {
    const Model &m = sava_test::tiny_model();
    expect_batch_equals_single(m, 5, 6); // five columns, no padding
    expect_batch_equals_single(m, 2, 6); // two streams padded to four columns
    expect_batch_equals_single(m, 1, 3);
}

// The expected values fit min(64, 320 / layers): 320 / 4 = 80 is held at 64, 320 / 10 gives 32 and
// 320 / 64 gives 5. Deeper trunks therefore take fewer sessions into one graph.
TEST(SavaTurnBatch, GroupSizeShrinksWithTheTrunkDepth) {
    const struct {
        int layers;
        int group;
    } cases[] = {{2, 64}, {4, 64}, {10, 32}, {64, 5}};
    for (const auto &c : cases) {
        SavaProfile p = SavaProfile::tiny();
        p.layers.assign(static_cast<size_t>(c.layers), "mamba");
        ModelPtr m;
        ASSERT_EQ(sava_test::load_fixture(SavaFixture(p), {}, m, true), VELORA_OK);
        EXPECT_EQ(velora::sava::batch_group_size(*m), c.group) << c.layers;
    }
}

// A four-layer trunk has a group size of 64, so 100 sessions split into 64 and 36. The graph of a
// group is held by its first session, which is why sessions 0 and 64 have one and session 1 has
// built none.
TEST(SavaTurnBatch, HundredSessionsOnAFourLayerTrunkRunInGroupsOf64And36) {
    SavaProfile p = SavaProfile::tiny();
    p.layers = {"mamba", "attention", "mamba", "attention"};
    const SavaFixture fx(p, 2);
    ModelPtr m;
    ASSERT_EQ(sava_test::load_fixture(fx, {}, m), VELORA_OK);
    std::vector<sava_test::TurnPtr> owned;
    std::vector<velora_turn_session *> sessions;
    const std::vector<float> pcm = sava_test::audio(*m, 1);
    std::vector<const float *> frames(100, pcm.data());
    for (int i = 0; i < 100; ++i) {
        owned.push_back(sava_test::new_turn(*m));
        sessions.push_back(owned.back().get());
    }
    std::vector<float> turn(100, -1.0f);
    ASSERT_EQ(velora::sava::turn_step_batch(sessions.data(), 100, 1, frames.data(), turn.data(), nullptr), VELORA_OK);
    EXPECT_EQ(owned[0]->batch_graph.columns, 64);
    EXPECT_EQ(owned[64]->batch_graph.columns, 36);
    EXPECT_EQ(owned[1]->batch_graph.builds, 0);
    for (float t : turn)
        EXPECT_NEAR(t, turn[0], 1e-6); // the same frame in fresh streams, speech_out NULL
    for (auto &s : owned)
        EXPECT_EQ(s->stream.position, 1);
}

// Session 5 answers true on its first poll, with sessions on either side of it in the batch. The
// polls must be settled before any computing: no position moves, turn keeps its -1 filler, and
// aborted is set on session 5 alone.
TEST(SavaTurnBatch, AnAbortingSessionStopsTheWholeStepBeforeAnyoneIsStepped) {
    const Model &m = sava_test::tiny_model();
    std::vector<sava_test::TurnPtr> owned;
    std::vector<velora_turn_session *> sessions;
    // Sized up front because the sessions keep pointers to the elements; growing the vector later
    // would leave those pointers dangling.
    std::vector<Counter> counters(8);
    counters[5].abort_at = 1;
    for (int i = 0; i < 8; ++i) {
        owned.push_back(sava_test::new_turn(m));
        owned.back()->abort_callback = count_polls;
        owned.back()->abort_user_data = &counters[static_cast<size_t>(i)];
        sessions.push_back(owned.back().get());
    }
    const std::vector<float> pcm = sava_test::audio(m, 1);
    std::vector<const float *> frames(8, pcm.data());
    std::vector<float> turn(8, -1.0f);
    EXPECT_EQ(velora::sava::turn_step_batch(sessions.data(), 8, 1, frames.data(), turn.data(), nullptr),
              VELORA_ERR_ABORTED);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(owned[static_cast<size_t>(i)]->aborted, i == 5) << i;
        EXPECT_EQ(owned[static_cast<size_t>(i)]->stream.position, 0) << i;
        EXPECT_EQ(turn[static_cast<size_t>(i)], -1.0f) << i;
    }
}

// Refused are a negative count, sessions of two models, the same session twice, a null frame
// pointer and a null turn buffer. Zero sessions is a valid call, and the speech buffer may be
// null.
TEST(SavaTurnBatch, BadBatchesAreRefusedAsInvalidArguments) {
    const Model &m = sava_test::tiny_model();
    const SavaFixture other_fx(SavaProfile::tiny(), 3);
    ModelPtr other;
    ASSERT_EQ(sava_test::load_fixture(other_fx, {}, other), VELORA_OK);
    sava_test::TurnPtr a = sava_test::new_turn(m), b = sava_test::new_turn(m), c = sava_test::new_turn(*other);
    const std::vector<float> pcm = sava_test::audio(m, 1);
    const float *frames[] = {pcm.data(), pcm.data()}, *missing[] = {pcm.data(), nullptr};
    float turn[2];
    velora_turn_session *same[] = {a.get(), b.get()}, *mixed[] = {a.get(), c.get()}, *twice[] = {a.get(), a.get()};
    EXPECT_EQ(velora::sava::turn_step_batch(same, -1, 1, frames, turn, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::sava::turn_step_batch(same, 0, 1, frames, turn, nullptr), VELORA_OK);
    EXPECT_EQ(velora::sava::turn_step_batch(mixed, 2, 1, frames, turn, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::sava::turn_step_batch(twice, 2, 1, frames, turn, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::sava::turn_step_batch(same, 2, 1, missing, turn, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::sava::turn_step_batch(same, 2, 1, frames, nullptr, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // Arguments are checked before stepping: in mixed and missing the first entry is good, yet a
    // has not moved. The final call then shows that the refused batches left a and b usable.
    for (velora_turn_session *s : {a.get(), b.get(), c.get()})
        EXPECT_EQ(static_cast<velora::sava::TurnSession *>(s)->stream.position, 0);
    EXPECT_EQ(velora::sava::turn_step_batch(same, 2, 1, frames, turn, nullptr), VELORA_OK);
}

// Reads until a whole float can no longer be had, so leftover bytes are dropped and a file that
// does not exist gives an empty vector. The size checks below would then fail with 0.
std::vector<float> read_floats(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> v;
    float x;
    while (in.read(reinterpret_cast<char *>(&x), sizeof x))
        v.push_back(x);
    return v;
}

// Dumps are process-wide: this test switches them on for the rest of the binary's run, so the
// suite runs each test in a process of its own (gtest_discover_tests).
TEST(SavaDump, ResetWritesTheTraceOfEveryStepAndEmptiesIt) {
    velora_test::TempDir dir;
    velora_test::ScopedEnv env("VELORA_DUMP_DIR", dir.path().c_str());
    velora::debug::init();
    if (!velora::debug::enabled()) GTEST_SKIP() << "dumping was set up earlier in this process";
    const Model &m = sava_test::tiny_model();
    sava_test::TurnPtr a = sava_test::new_turn(m), b = sava_test::new_turn(m);
    velora_turn_session *sessions[] = {a.get(), b.get()};
    const std::vector<float> pcm = sava_test::audio(m, 5);
    std::vector<float> want(5);
    for (int f = 0; f < 5; ++f) {
        // 64 is the tiny model's samples per frame here, not the 64-frame chunk length. Both
        // sessions hear the same frame, and want collects the speech of a alone.
        const float *frames[] = {pcm.data() + f * 64, pcm.data() + f * 64};
        float turn[2], speech[2];
        ASSERT_EQ(velora::sava::turn_step_batch(sessions, 2, 1, frames, turn, speech), VELORA_OK);
        want[static_cast<size_t>(f)] = speech[0];
    }
    EXPECT_EQ(a->stream.trace.frames, 5); // stepped one by one, one frame per call
    EXPECT_EQ(a->batch_graph.builds, 0);
    // The files are written by the reset, so they are read after it. Only a is reset, and its
    // speech file must hold the same floats that the five calls returned.
    velora::sava::turn_reset(a.get());
    EXPECT_EQ(a->stream.trace.frames, 0);
    EXPECT_EQ(read_floats(dir.file("stream.speech.f32")), want);
    EXPECT_EQ(read_floats(dir.file("fe.mel.f32")).size(), 5u * 32u);
    EXPECT_EQ(read_floats(dir.file("trunk.0.ssm_y.f32")).size(), 5u * 32u);
    EXPECT_EQ(read_floats(dir.file("trunk.0.ssm_state.f32")).size(), 4u * 8u * 8u);
    EXPECT_EQ(read_floats(dir.file("trunk.1.mix.f32")).size(), 5u * 16u);
    // Layer 1 is an attention layer: it has a mix file and no scan output.
    EXPECT_FALSE(std::ifstream(dir.file("trunk.1.ssm_y.f32")).good());
    EXPECT_EQ(read_floats(dir.file("sava.speech.f32")).size(), 2u); // Q - L = 5 - 3
    EXPECT_EQ(read_floats(dir.file("sava.flush_turns.f32")).size(), 3u * 4u);
    // Q <= L: none of the four output arrays.
    std::remove(dir.file("sava.speech.f32").c_str());
    // a goes on alone from its emptied trace. Three frames give Q = 3, which is not above L = 3,
    // and since the earlier sava.speech.f32 was removed, its absence shows that this reset did not
    // write it.
    const float *frames[] = {pcm.data(), pcm.data()};
    float turn[2];
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(velora::sava::turn_step_batch(sessions, 1, 1, frames, turn, nullptr), VELORA_OK);
    velora::sava::turn_reset(a.get());
    EXPECT_FALSE(std::ifstream(dir.file("sava.speech.f32")).good());
    EXPECT_TRUE(std::ifstream(dir.file("stream.turn.f32")).good());
}

// A session from turn_new_session has no model until one is assigned. Stepping it is refused and
// resetting it does nothing; with a model set, null samples are accepted for 0 frames and refused
// for 2.
TEST(SavaTurn, StepWithoutAModelOrFramesIsHandled) {
    sava_test::TurnPtr s(static_cast<velora::sava::TurnSession *>(velora::sava::turn_new_session()));
    float t = 0.0f;
    EXPECT_EQ(velora::sava::turn_step(s.get(), nullptr, 1, &t, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    velora::sava::turn_reset(s.get()); // no model: nothing to reset
    s->model = const_cast<Model *>(&sava_test::tiny_model());
    EXPECT_EQ(velora::sava::turn_step(s.get(), nullptr, 0, &t, nullptr), VELORA_OK);
    EXPECT_EQ(velora::sava::turn_step(s.get(), nullptr, 2, &t, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
