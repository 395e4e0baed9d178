// voxtral_realtime offline runs: the scripted transcript and its segment, plain against speculative
// decoding, the draft count a run asks for, the padding that lets a few samples run, the clip-length
// checks, the text rules and the abort.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"
#include "debug_dump.h"
#include "harness.h"
#include "support/family_load.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace voxtral_realtime_test;
using velora_test::LogCapture;
namespace vr = velora::voxtral_realtime;

const VoxtralRealtimeFixture &fixture() {
    return velora_test::compact_fixture<VoxtralRealtimeFixture, VoxtralRealtimeProfile>();
}

TEST(VoxtralRealtimeRun, ScriptedFixtureSaysHelloWorld) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    ASSERT_EQ(run(s, clip(16000)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    EXPECT_EQ(s->result.raw_text, " hello world"); // the decoded pieces, outer space kept
    EXPECT_TRUE(s->result.result_valid);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    ASSERT_EQ(s->result.segments.size(), 1u);
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    EXPECT_EQ(s->result.segments[0].t1_ms, 1000);
    EXPECT_EQ(s->result.segments[0].text, "hello world");
}

// Speculative verification commits only what the model predicts from committed inputs: the tokens of
// plain decoding, for every draft count, on seeded weights whose greedy tokens vary.
TEST(VoxtralRealtimeRun, SpeculativeEqualsPlainDecoding) {
    for (uint32_t seed : {2u, 6u}) {
        SCOPED_TRACE(seed);
        const VoxtralRealtimeFixture fx(VoxtralRealtimeProfile::compact(), seed);
        ModelPtr m = loaded(fx);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(*m);
        const std::vector<float> pcm = clip(16000 * 2, seed);
        ASSERT_EQ(run(s, pcm, 0), VELORA_OK);
        const std::string plain = s->result.raw_text;
        EXPECT_FALSE(plain.empty());
        for (int drafts : {1, 3, 8}) {
            ASSERT_EQ(run(s, pcm, drafts), VELORA_OK);
            EXPECT_EQ(s->result.raw_text, plain) << drafts << " drafts";
        }
    }
}

TEST(VoxtralRealtimeRun, DraftCount) {
    struct Case {
        size_t struct_size;
        int32_t field;
        int32_t want;
    };
    for (const Case &c : std::vector<Case>{{sizeof(velora_run_params), 0, 0},
                                           {sizeof(velora_run_params), -1, 1},
                                           {sizeof(velora_run_params), -7, 1},
                                           {sizeof(velora_run_params), 1, 1},
                                           {sizeof(velora_run_params), 5, 5},
                                           {sizeof(velora_run_params), 100, 8},
                                           {67, 0, 1}}) {
        velora_run_params p;
        velora_run_params_init(&p);
        p.struct_size = c.struct_size;
        p.speculative_draft_count = c.field;
        EXPECT_EQ(vr::draft_count(&p), c.want) << c.struct_size << " " << c.field;
    }
    EXPECT_EQ(vr::draft_count(nullptr), 1);
}

// The cache holds N audio positions plus the drafts' lookahead: a clip whose N lies just below the
// 2048-position cache gets a larger one when drafts are on.
TEST(VoxtralRealtimeRun, CacheHoldsTheVerificationLookahead) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    // N = ceil(n / 1280) + 73 = 2047 audio tokens.
    const std::vector<float> pcm = clip(1280 * 1974, 4);
    ASSERT_EQ(run(s, pcm, 0), VELORA_OK);
    EXPECT_EQ(vs(s).kv.n_ctx, 2048);
    ASSERT_EQ(run(s, pcm, 8), VELORA_OK);
    EXPECT_EQ(vs(s).kv.n_ctx, 4096);
    EXPECT_EQ(s->result.full_text, "hello world");
}

TEST(VoxtralRealtimeRun, ShortAndLongClips) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    // A few samples: the padding alone gives 32 + 30 + 11 + 1 audio tokens, more than the prompt's 63.
    ASSERT_EQ(run(s, clip(5)), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    EXPECT_EQ(s->result.segments[0].t1_ms, 0);

    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    p.positions = 90;
    const VoxtralRealtimeFixture fx(p);
    ModelPtr small = loaded(fx, fx.scripted_hello());
    ASSERT_NE(small, nullptr);
    SessionPtr t = session(*small);
    LogCapture log;
    s->result.full_text = "kept";
    ASSERT_EQ(run(t, clip(1280 * 17)), VELORA_ERR_AUDIO_TOO_LONG); // N = 90
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "voxtral_realtime run: clip needs 91 positions > model max 90 "
                                          "(dec_max_position, ~2.9 h). See velora_capabilities.max_audio_ms."));
    ASSERT_EQ(run(t, clip(1280 * 16)), VELORA_OK); // N = 89
}

TEST(VoxtralRealtimeRun, TextRules) {
    ModelPtr m = loaded(fixture());
    ASSERT_NE(m, nullptr);
    const int32_t hello = fixture().piece_id("\xE2\x96\x81hello"), world = fixture().piece_id("\xE2\x96\x81world");
    const int32_t space = fixture().piece_id("\xE2\x96\x81"), pad = VoxtralRealtimeFixture::k_pad;
    struct Case {
        std::vector<int32_t> ids;
        const char *text;
    };
    for (const Case &c : std::vector<Case>{{{pad, hello, pad, world, pad}, "hello world"},
                                           {{space, space, hello, space, space}, "hello"},
                                           {{hello, space, space, world}, "hello   world"},
                                           {{pad, 1, 2, 33}, ""},
                                           {{}, ""}})
        EXPECT_EQ(vr::detok_generated(*m, c.ids), c.text);
}

TEST(VoxtralRealtimeRun, AbortAndBadInput) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    const std::vector<float> pcm = clip(16000);
    EXPECT_EQ(vr::run(s.get(), nullptr, 10, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vr::run(s.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // The abort callback is polled before the run and at every decoding step.
    for (int allow : {0, 1, 2}) { // before the run, at the first and at the second decoding step
        SCOPED_TRACE(allow);
        int calls = 0;
        struct Ctx {
            int *calls;
            int allow;
        } ctx{&calls, allow};
        s->abort_callback = [](void *u) {
            auto *c = static_cast<Ctx *>(u);
            return (*c->calls)++ >= c->allow;
        };
        s->abort_user_data = &ctx;
        s->aborted = false;
        s->result.full_text = "before";
        for (int drafts : {0, 1}) {
            calls = 0;
            s->aborted = false;
            velora_run_params p;
            velora_run_params_init(&p);
            p.speculative_draft_count = drafts;
            EXPECT_EQ(vr::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p), VELORA_ERR_ABORTED);
            EXPECT_TRUE(s->aborted);
            EXPECT_EQ(s->result.full_text, "before");
        }
    }
}

TEST(VoxtralRealtimeRun, BatchKeepsOneResultPerRecording) {
    ModelPtr m = loaded(fixture(), fixture().scripted_hello());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    const std::vector<float> a = clip(16000), b = clip(8000, 9);
    const float *pcm[3] = {a.data(), nullptr, b.data()};
    const int n[3] = {16000, 100, 8000};
    ASSERT_EQ(vr::run_batch(s.get(), pcm, n, 3, nullptr), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 3u);
    EXPECT_EQ(s->result_sets[0].status, VELORA_OK);
    EXPECT_EQ(s->result_sets[0].full_text, "hello world");
    EXPECT_EQ(s->result_sets[0].segments.at(0).t1_ms, 1000);
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(s->result_sets[1].full_text.empty());
    EXPECT_EQ(s->result_sets[2].full_text, "hello world");
    EXPECT_EQ(s->result_sets[2].segments.at(0).t1_ms, 500);
    // Each stage's wall time is shared out over the active recordings.
    const velora_session::ResultSet &r0 = s->result_sets[0], &r1 = s->result_sets[1], &r2 = s->result_sets[2];
    EXPECT_GT(r0.frontend_us, 0);
    EXPECT_GT(r0.encode_us, 0);
    EXPECT_GT(r0.decode_us, 0);
    EXPECT_EQ(r0.frontend_us, r2.frontend_us);
    EXPECT_EQ(r0.encode_us, r2.encode_us);
    EXPECT_EQ(r0.decode_us, r2.decode_us);
    EXPECT_EQ(r1.frontend_us + r1.encode_us + r1.decode_us, 0);
}

// The batched prefill and step loop give every recording the text of its own offline run, on seeded
// weights whose tokens vary; a recording without audio gets status 1, one past the decoder's cap 17.
TEST(VoxtralRealtimeRun, BatchedRunEqualsSingleRuns) {
    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    p.positions = 120;
    const VoxtralRealtimeFixture fx(p, 6);
    ModelPtr m = loaded(fx);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    ASSERT_TRUE(vs(s).dec_flash);
    const std::vector<float> a = clip(16000 * 2, 1), b = clip(9000, 2), c = clip(16000 * 4, 3);
    std::vector<std::string> want;
    for (const std::vector<float> *x : {&a, &b}) {
        ASSERT_EQ(run(s, *x, 0), VELORA_OK);
        want.push_back(s->result.raw_text);
    }
    LogCapture log;
    const float *pcm[4] = {a.data(), nullptr, b.data(), c.data()};
    const int n[4] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(c.size())};
    s->result_sets.clear();
    ASSERT_EQ(vr::run_batch(s.get(), pcm, n, 4, nullptr), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 4u);
    EXPECT_EQ(s->result_sets[0].status, VELORA_OK);
    EXPECT_EQ(s->result_sets[0].raw_text, want[0]);
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->result_sets[2].raw_text, want[1]);
    EXPECT_EQ(s->result_sets[2].segments.at(0).t1_ms, 562);
    EXPECT_EQ(s->result_sets[3].status, VELORA_ERR_AUDIO_TOO_LONG); // 50 + 73 = 123 audio tokens
    EXPECT_TRUE(log.contains("voxtral_realtime run_batch: utterance 3 input too long — 123 audio tokens exceed the "
                             "model's 120-token absolute position cap"));
    EXPECT_FALSE(want[0].empty());
}

// With dumps on, the teacher-forced pass dumps the first, the middle (layers / 2) and the last
// decoder layer's outputs over all N positions, at stage "dec".
TEST(VoxtralRealtimeRun, TeacherForcedDumpHasFirstMiddleAndLastLayers) {
    velora_test::TempDir dir;
    velora_test::ScopedEnv env("VELORA_DUMP_DIR", dir.path().c_str());
    velora::debug::init();
    if (!velora::debug::enabled()) GTEST_SKIP() << "dumps were set up earlier in this process";
    VoxtralRealtimeProfile p = VoxtralRealtimeProfile::compact();
    p.dec_layers = 5;
    const VoxtralRealtimeFixture fx(p, 2);
    ModelPtr m = loaded(fx);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(*m);
    ASSERT_EQ(run(s, clip(16000)), VELORA_OK);
    auto read = [&](const std::string &name) {
        std::ifstream f(dir.path() + "/" + name + ".json");
        std::stringstream b;
        b << f.rdbuf();
        return b.str();
    };
    for (const char *name : {"dec.block.0.out", "dec.block.2.out", "dec.block.4.out"}) {
        SCOPED_TRACE(name);
        const std::string json = read(name);
        EXPECT_NE(json.find("\"stage\": \"dec\""), std::string::npos) << json;
    }
    for (const char *name : {"dec.block.1.out", "dec.block.3.out"})
        EXPECT_TRUE(read(name).empty()) << name;
}

} // namespace
