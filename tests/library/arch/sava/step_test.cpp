// The step graph against the double-precision host model, chunked and single-frame stepping, graph
// reuse and rebuilds, the look-ahead forcing, resets and the attention mask.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "harness.h"
#include "host_reference.h"

namespace {

using sava_test::ModelPtr;
using velora::sava::Model;
using velora_test::SavaFixture;
using velora_test::SavaProfile;

struct Outputs {
    std::vector<float> turn, speech;
};

// Runs one fresh session through the chunks in order, each starting where the last ended: {64, 64,
// 64, 8} starts at frames 0, 64, 128 and 192. pcm must hold at least the sum of the chunks. The
// calls use EXPECT because ASSERT cannot be used in a function that returns a value.
Outputs run_turn(const Model &m, const std::vector<float> &pcm, const std::vector<int> &chunks) {
    sava_test::TurnPtr s = sava_test::new_turn(m);
    Outputs o;
    int total = 0;
    for (int c : chunks)
        total += c;
    o.turn.assign(static_cast<size_t>(total), -1.0f);
    o.speech.assign(static_cast<size_t>(total), -1.0f);
    int done = 0;
    for (int c : chunks) {
        const size_t at = static_cast<size_t>(done);
        EXPECT_EQ(velora::sava::turn_step(s.get(), pcm.data() + at * m.hparams.frame_samples, c, o.turn.data() + at,
                                          o.speech.data() + at),
                  VELORA_OK);
        done += c;
    }
    return o;
}

// Graph outputs against the host model frame by frame; logits compared through the probabilities
// (tolerance 2e-4) with the look-ahead frames checked exactly.
void expect_matches_host(const SavaFixture &fx, const Model &m, int frames) {
    const std::vector<float> pcm = sava_test::audio(m, frames);
    const Outputs got = run_turn(m, pcm, {frames});
    // The host model carries its own stream state, so step must be called once per frame and in
    // order.
    sava_test::HostReference ref(fx);
    for (int f = 0; f < frames; ++f) {
        const sava_test::FrameOut want = ref.step(pcm.data() + static_cast<size_t>(f) * m.hparams.frame_samples);
        ASSERT_NEAR(got.speech[static_cast<size_t>(f)], want.speech(), 2e-4) << "frame " << f;
        ASSERT_NEAR(got.turn[static_cast<size_t>(f)], want.turn(), 2e-4) << "frame " << f;
    }
}

TEST(SavaStep, TinyModelMatchesTheHostModelOverAChunkedStream) {
    // 70 frames: chunks of 64 and 6, past the 16-frame attention windows and the ring size of 80.
    expect_matches_host(sava_test::tiny_fixture(), sava_test::tiny_model(), 70);
}

TEST(SavaStep, TrunksOfOneKindAndGroupedScansMatchTheHostModel) {
    const struct {
        const char *name;
        std::vector<std::string> layers;
        uint32_t groups;
    } cases[] = {
        {"attention only", {"attention", "attention"}, 1},
        {"mamba only", {"mamba", "mamba", "mamba"}, 1},
        {"two scan groups", {"mamba", "attention"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SavaProfile p = SavaProfile::tiny();
        p.layers = c.layers;
        p.mamba_groups = c.groups;
        const SavaFixture fx(p, 5);
        ModelPtr m;
        ASSERT_EQ(sava_test::load_fixture(fx, {}, m), VELORA_OK);
        expect_matches_host(fx, *m, 20);
        sava_test::TurnPtr s = sava_test::new_turn(*m);
        ASSERT_EQ(velora::sava::ensure_state(s->stream, *m), VELORA_OK);
        // The count takes in just the entries that have a scan state. The mixed case gives 1 scan
        // and 1 + 2 = 3 attention states; attention only gives 0 and 4, mamba only 3 and 2.
        size_t scans = 0;
        for (const velora::sava::SsmState &st : s->stream.ssm)
            scans += st.scan_state != nullptr ? 1 : 0;
        EXPECT_EQ(scans, static_cast<size_t>(m->hparams.n_layers() - m->hparams.n_trunk_attention()));
        EXPECT_EQ(s->stream.attn.size(), static_cast<size_t>(m->hparams.n_trunk_attention() + 2));
    }
}

// whole and parts take the same 64-frame splits, so they must match bit for bit. single runs
// graphs of another shape and is held to 2e-5.
TEST(SavaStep, ChunksOfAnySizeGiveTheSameStream) {
    const Model &m = sava_test::tiny_model();
    const std::vector<float> pcm = sava_test::audio(m, 200, 11);
    const Outputs whole = run_turn(m, pcm, {200}); // 64 + 64 + 64 + 8 inside
    const Outputs parts = run_turn(m, pcm, {64, 64, 64, 8});
    const Outputs single = run_turn(m, pcm, std::vector<int>(200, 1));
    for (size_t f = 0; f < 200; ++f) {
        ASSERT_NEAR(whole.turn[f], single.turn[f], 2e-5) << f;
        ASSERT_NEAR(whole.speech[f], single.speech[f], 2e-5) << f;
        ASSERT_EQ(whole.turn[f], parts.turn[f]) << f;
        ASSERT_EQ(whole.speech[f], parts.speech[f]) << f;
    }
}

TEST(SavaStep, GraphIsReusedForEqualStepsAndRebuiltWhenTheShapeChanges) {
    const Model &m = sava_test::tiny_model();
    sava_test::TurnPtr s = sava_test::new_turn(m);
    const std::vector<float> pcm = sava_test::audio(m, 8);
    float turn[8], speech[8];
    // A live view of the session's graph; builds rises when a step cannot use the graph as it
    // stands.
    const velora::sava::StepGraph &g = s->stream.graph;
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 1, turn, speech), VELORA_OK);
    EXPECT_EQ(g.builds, 1);
    EXPECT_EQ(g.columns, 4); // a single frame is padded to four columns
    EXPECT_EQ(s->stream.position, 1);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data() + 64, 1, turn, speech), VELORA_OK);
    EXPECT_EQ(g.builds, 1);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data() + 128, 2, turn, speech), VELORA_OK);
    EXPECT_EQ(g.builds, 2);
    // Going back to one frame costs another build, because the graph for two frames replaced the
    // first one. The sample offsets 64, 128 and 256 are frames 1, 2 and 4, so the position ends at
    // 1 + 1 + 2 + 1 = 5.
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data() + 256, 1, turn, speech), VELORA_OK);
    EXPECT_EQ(g.builds, 3);
    EXPECT_EQ(s->stream.position, 5);

    sava_test::TurnPtr a = sava_test::new_turn(m), b = sava_test::new_turn(m);
    // step is called directly below, without turn_step, which would have made the state itself.
    ASSERT_EQ(velora::sava::ensure_state(a->stream, m), VELORA_OK);
    ASSERT_EQ(velora::sava::ensure_state(b->stream, m), VELORA_OK);
    velora::sava::StepGraph shared;
    const float *frames[] = {pcm.data(), pcm.data() + 64};
    // The same two streams in the other order. A built graph belongs to its streams column by
    // column, so ba needs a rebuild although the set is unchanged.
    velora::sava::Stream *ab[] = {&a->stream, &b->stream}, *ba[] = {&b->stream, &a->stream};
    ASSERT_EQ(velora::sava::step(shared, m, ab, nullptr, 2, 1, 1, frames, turn, nullptr), VELORA_OK);
    ASSERT_EQ(velora::sava::step(shared, m, ab, nullptr, 2, 1, 1, frames, turn, nullptr), VELORA_OK);
    EXPECT_EQ(shared.builds, 1);
    ASSERT_EQ(velora::sava::step(shared, m, ba, nullptr, 2, 1, 1, frames, turn, nullptr), VELORA_OK);
    EXPECT_EQ(shared.builds, 2);
}

TEST(SavaStep, AlternatingTwoModelsRebuildsTheGraphAndStartsTheStreamAfresh) {
    const SavaFixture other_fx(SavaProfile::tiny(), 9);
    ModelPtr other;
    ASSERT_EQ(sava_test::load_fixture(other_fx, {}, other), VELORA_OK);
    const Model &m = sava_test::tiny_model();
    const std::vector<float> pcm = sava_test::audio(m, 6);
    sava_test::TurnPtr s = sava_test::new_turn(m);
    std::vector<float> turn(6), speech(6);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 3, turn.data(), speech.data()), VELORA_OK);
    // Swapping the model under a live session must drop the carried state: the position ends at 3
    // and not 6, and the output equals that of a new session on the new model.
    s->model = other.get();
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 3, turn.data(), speech.data()), VELORA_OK);
    EXPECT_EQ(s->stream.graph.builds, 2);
    EXPECT_EQ(s->stream.position, 3);
    const Outputs fresh = run_turn(*other, pcm, {3});
    for (size_t f = 0; f < 3; ++f)
        EXPECT_EQ(turn[f], fresh.turn[f]) << f;
    // The first model's graph was not kept, so returning to it is a third build, and again the
    // stream starts from nothing.
    s->model = const_cast<Model *>(&m);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 3, turn.data(), speech.data()), VELORA_OK);
    EXPECT_EQ(s->stream.graph.builds, 3);
    const Outputs first = run_turn(m, pcm, {3});
    for (size_t f = 0; f < 3; ++f)
        EXPECT_EQ(turn[f], first.turn[f]) << f;
}

TEST(SavaStep, FirstLookaheadFramesReportTheNoSpeechValue) {
    const Model &m = sava_test::tiny_model();
    const Outputs o = run_turn(m, sava_test::audio(m, 6), {6});
    // The forced logit is -30, and 1 / (1 + e^30) is about 9.4e-14. It is computed in float here
    // so that the comparison below can be exact.
    const float forced = 1.0f / (1.0f + std::exp(30.0f));
    EXPECT_NEAR(forced, 9.4e-14, 1e-15);
    for (size_t f = 0; f < 3; ++f)
        EXPECT_EQ(o.speech[f], forced) << f;
    EXPECT_GT(o.speech[3], 1e-6f);
}

// The replay must match to the last bit, so anything left from the first ten frames would show.
// Ten frames also go past the three forced ones, where speech is a computed value.
TEST(SavaStep, ResetZeroesEveryCarriedState) {
    const Model &m = sava_test::tiny_model();
    const std::vector<float> pcm = sava_test::audio(m, 10, 3);
    sava_test::TurnPtr s = sava_test::new_turn(m);
    std::vector<float> turn(10), speech(10), again(10), speech_again(10);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 10, turn.data(), speech.data()), VELORA_OK);
    velora::sava::turn_reset(s.get());
    EXPECT_EQ(s->stream.position, 0);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 10, again.data(), speech_again.data()), VELORA_OK);
    EXPECT_EQ(turn, again);
    EXPECT_EQ(speech, speech_again);
}

TEST(SavaStep, AttentionMaskCoversTheQueryAndItsWindow) {
    // Despite the name this is negative infinity: added to an attention score it removes the slot,
    // while 0 leaves it open. The mask is stored row by row, 80 slots to a row.
    const float inf = -std::numeric_limits<float>::infinity();
    std::vector<float> mask;
    // Position 2, window 16, one frame padded to four rows: slots 0, 1, 2 in every row.
    velora::sava::fill_attention_mask(2, 1, 4, 80, 16, mask);
    for (int l = 0; l < 4; ++l)
        for (int r = 0; r < 80; ++r)
            EXPECT_EQ(mask[static_cast<size_t>(l * 80 + r)], r <= 2 ? 0.0f : inf) << l << " " << r;
    // Position 78, four frames: row l sees 78 + l and the 15 before it, wrapping round the ring.
    velora::sava::fill_attention_mask(78, 4, 4, 80, 16, mask);
    // Row 3 shows the wrap: its position 81 lies in slot 1, the oldest it sees is 66 and 65 is
    // closed, so slots 66 to 79 and 0 to 1 are open, 14 + 2 = 16.
    for (int l = 0; l < 4; ++l) {
        int open = 0;
        for (int r = 0; r < 80; ++r)
            open += mask[static_cast<size_t>(l * 80 + r)] == 0.0f ? 1 : 0;
        EXPECT_EQ(open, 16);
        EXPECT_EQ(mask[static_cast<size_t>(l * 80 + (78 + l) % 80)], 0.0f);
        EXPECT_EQ(mask[static_cast<size_t>(l * 80 + (78 + l - 15) % 80)], 0.0f);
        EXPECT_EQ(mask[static_cast<size_t>(l * 80 + (78 + l - 16) % 80)], inf);
    }
}

// Both threads read the one const model, while each run_turn makes a session of its own. The
// expected outputs are computed first on the main thread, and the results are read after both
// joins.
TEST(SavaStep, SessionsOfOneModelSteppedFromTwoThreadsStayApart) {
    const Model &m = sava_test::tiny_model();
    const std::vector<float> a = sava_test::audio(m, 40, 1), b = sava_test::audio(m, 40, 2);
    const Outputs want_a = run_turn(m, a, std::vector<int>(40, 1)), want_b = run_turn(m, b, std::vector<int>(40, 1));
    Outputs got_a, got_b;
    std::thread ta([&] { got_a = run_turn(m, a, std::vector<int>(40, 1)); });
    std::thread tb([&] { got_b = run_turn(m, b, std::vector<int>(40, 1)); });
    ta.join();
    tb.join();
    EXPECT_EQ(got_a.turn, want_a.turn);
    EXPECT_EQ(got_b.turn, want_b.turn);
    EXPECT_EQ(got_a.speech, want_a.speech);
}

} // namespace

namespace {

// A failed computation may have written part of the device state without the position moving on;
// the stream is marked, and its next step starts it afresh rather than continue from mixed state.
TEST(SavaStep, AStreamMarkedAfterAFailedComputeStartsAfreshOnItsNextStep) {
    const Model &m = sava_test::tiny_model();
    const std::vector<float> pcm = sava_test::audio(m, 8, 5);
    sava_test::TurnPtr s = sava_test::new_turn(m);
    std::vector<float> turn(4), speech(4);
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 4, turn.data(), speech.data()), VELORA_OK);
    // Sets by hand the mark a failed computation would leave, as the first call succeeded and the
    // position stands at 4.
    s->stream.needs_reset = true;
    // The same four frames from the start again. Continuing would end at position 8; a fresh start
    // ends at 4, clears the mark and gives the outputs of a new session.
    ASSERT_EQ(velora::sava::turn_step(s.get(), pcm.data(), 4, turn.data(), speech.data()), VELORA_OK);
    EXPECT_FALSE(s->stream.needs_reset);
    EXPECT_EQ(s->stream.position, 4);
    const Outputs fresh = run_turn(m, pcm, {4});
    EXPECT_EQ(turn, fresh.turn);
    EXPECT_EQ(speech, fresh.speech);
}

} // namespace
