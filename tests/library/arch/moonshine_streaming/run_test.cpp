// The run and run-batch hooks: the scripted words end to end, padding, the frame limit, the end
// token as first token, repetition, the KV cache's reuse and type, batches through the serial
// driver on the CPU and through the batched step graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/runners.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/library_session.h"
#include "support/log_capture.h"

namespace {

namespace ms = velora::moonshine_streaming;
using mss_test::Fixture;
using mss_test::Profile;
using velora_test::LibrarySession;
using velora_test::LogCapture;

// Two routes lead into the same decoding. Tests of visible results open a LibrarySession and use
// the public calls, while tests of the cache, buffers and batches call the family's hooks on a
// harness session, whose fields they can read. Scripted fixtures produce fixed words whatever the
// audio is, which suits checks of text and limits. The seeded random fixture makes text depend on
// the audio, so a batch that mixed up its clips would show. Batch tests decode the same clips
// singly and compare status and text.
velora_status run(velora_session *s, const std::vector<float> &pcm) {
    velora_run_params rp;
    velora_run_params_init(&rp);
    return velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

// Reads the tokens back through the public accessor one by one and copies each text into a string
// of its own, so the list does not depend on the session afterwards.
std::vector<std::string> token_texts(const velora_session *s) {
    std::vector<std::string> out;
    for (int i = 0; i < velora_n_tokens(s); ++i) {
        velora_token t;
        velora_token_init(&t);
        EXPECT_EQ(velora_get_token(s, i, &t), VELORA_OK);
        out.emplace_back(t.text);
    }
    return out;
}

TEST(MoonshineStreamingRun, ScriptedWordsEndToEnd) {
    const Fixture fx(Profile::compact());
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    ASSERT_EQ(run(lib.session, mss_test::clip(16000)), VELORA_OK);
    // The full text is the raw text without its leading blank; the blank between the words comes
    // from the second token.
    EXPECT_STREQ(velora_full_text(lib.session), "hello world");
    EXPECT_STREQ(velora_raw_text(lib.session), " hello world");
    // Token texts keep their own leading blanks; one segment without times.
    EXPECT_EQ(token_texts(lib.session), (std::vector<std::string>{" hello", " world"}));
    // The assertion stops the test before segment 0 is read if there is none.
    ASSERT_EQ(velora_n_segments(lib.session), 1);
    velora_segment seg;
    velora_segment_init(&seg);
    ASSERT_EQ(velora_get_segment(lib.session, 0, &seg), VELORA_OK);
    EXPECT_STREQ(seg.text, "hello world");
    // The family reports no timestamps, so both times stay 0 for a segment that covers the whole
    // clip.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    // A single sample is padded to one input frame and still makes one encoder frame.
    EXPECT_EQ(run(lib.session, std::vector<float>(1, 0.2f)), VELORA_OK);
    EXPECT_STREQ(velora_full_text(lib.session), "hello world");
}

TEST(MoonshineStreamingRun, InputOneFrameOverTheLimitIsRefused) {
    Profile p = Profile::compact();
    p.positions = 16; // 16 frames of 320 samples
    const Fixture fx(p);
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, fx.scripted_hello_world()), VELORA_OK);
    // Exactly 5120 samples fill the 16 frames and are accepted, so the limit is inclusive.
    EXPECT_EQ(run(lib.session, mss_test::clip(320 * 16)), VELORA_OK);
    LogCapture log;
    // One more sample rounds up to a seventeenth frame. The limit in the message is 16 * 20 ms =
    // 0.32 s, printed with one decimal.
    EXPECT_EQ(run(lib.session, mss_test::clip(320 * 16 + 1)), VELORA_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "moonshine_streaming run: input too long - 17 encoder frames exceed the model's 16-frame "
                        "limit (0.3 s). Shorten the audio or stream it. See velora_capabilities.max_audio_ms."));
}

TEST(MoonshineStreamingRun, EndTokenFirstLeavesNoResult) {
    const Fixture fx(Profile::compact());
    LibrarySession lib;
    // An empty script makes the end token the first choice. That is a successful run with empty
    // text and no segment, not an error.
    ASSERT_EQ(lib.open(fx, fx.scripted({})), VELORA_OK);
    EXPECT_EQ(run(lib.session, mss_test::clip(8000)), VELORA_OK);
    EXPECT_STREQ(velora_full_text(lib.session), "");
    EXPECT_EQ(velora_n_segments(lib.session), 0);
}

// "world" leads back to "hello": the pair repeats until the guard or the budget stops it.
Fixture::Options looping(const Fixture &fx) {
    Fixture::Options o = fx.scripted({"hello", "world"});
    std::vector<float> &head = o.values["dec.lm_head.weight"];
    const int U = fx.profile().dec_d_model;
    // The head is laid out as one row of U weights per token, and column 2 scores what follows
    // "world". Clearing the end token's weight there and giving "hello" 4 closes the loop. With U
    // = 32, the entry of token t is at t * 32 + 2.
    head[static_cast<size_t>(Fixture::k_eos * U + 2)] = 0.0f;
    head[static_cast<size_t>(fx.piece_id("\xE2\x96\x81hello") * U + 2)] = 4.0f;
    return o;
}

TEST(MoonshineStreamingRun, RepetitionAndBudgetStopsKeepTheText) {
    Profile p = Profile::compact();
    // Ten seconds are 160000 / 320 = 500 frames, more than the compact profile's 256 positions
    // allow, so the limit is raised to 512.
    p.positions = 512;
    const Fixture fx(p);
    LibrarySession lib;
    ASSERT_EQ(lib.open(fx, looping(fx)), VELORA_OK);
    // 10 s: a budget of 89 tokens, past the guard's 64-token window.
    EXPECT_EQ(run(lib.session, mss_test::clip(160000)), VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_STREQ(velora_full_text(lib.session), "hello world");
    // 1 s: a budget of 30 tokens, reached before the guard's window fills.
    LogCapture log;
    EXPECT_EQ(run(lib.session, mss_test::clip(16000)), VELORA_ERR_OUTPUT_TRUNCATED);
    // All 30 tokens survive the truncation. Thirty is below the guard's 64, so the repetition stop
    // cannot be what ended this run.
    EXPECT_EQ(velora_n_tokens(lib.session), 30);
    EXPECT_TRUE(
        log.has(VELORA_LOG_WARNING,
                "moonshine run: output truncated at 30 tokens — decode reached the generation budget (30) "
                "before end-of-stream; the transcript may be incomplete. See velora_capabilities.max_audio_ms."));
}

TEST(MoonshineStreamingRun, CacheReuseAndElementType) {
    const Fixture fx(Profile::compact());
    for (int kv_type : {0, 2}) {
        mss_test::ModelPtr m;
        ASSERT_EQ(mss_test::load_fixture(fx, fx.scripted_hello_world(), m), VELORA_OK);
        mss_test::SessionPtr s = mss_test::session(*m, kv_type);
        // The temporary clip lives until the end of the full expression, so its pointer stays
        // valid for the whole call.
        ASSERT_EQ(ms::run(s.get(), mss_test::clip(3200).data(), 3200, nullptr), VELORA_OK);
        // Type 2 asks for half precision and type 0 ends up as F32 here; the text has to be the
        // same with both.
        EXPECT_EQ(s->kv.self_k->type, kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_EQ(s->result.full_text, "hello world");
        ggml_backend_buffer_t first = s->kv.buffer;
        // The other seed changes the samples but not the length. The cache depends on the frame
        // count, 3200 / 320 = 10, so the buffer must be the same one.
        ASSERT_EQ(ms::run(s.get(), mss_test::clip(3200, 9).data(), 3200, nullptr), VELORA_OK);
        EXPECT_EQ(s->kv.buffer, first) << "same frame count reuses the cache";
        EXPECT_EQ(s->kv.n_cross, 10);
        ASSERT_EQ(ms::run(s.get(), mss_test::clip(6400).data(), 6400, nullptr), VELORA_OK);
        EXPECT_EQ(s->kv.n_cross, 20) << "another frame count reallocates it";
    }
}

// The cache holds the positions the token budget can reach, not every position of the model.
TEST(MoonshineStreamingRun, CacheHoldsTheTokenBudget) {
    const Fixture fx(Profile::compact());
    mss_test::ModelPtr m;
    ASSERT_EQ(mss_test::load_fixture(fx, fx.scripted_hello_world(), m), VELORA_OK);
    mss_test::SessionPtr s = mss_test::session(*m);
    ASSERT_EQ(ms::run(s.get(), mss_test::clip(3200).data(), 3200, nullptr), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    EXPECT_EQ(s->kv.n_ctx, ms::token_budget(m->hparams, 10));
    EXPECT_EQ(s->kv.n_ctx, 25); // 0.2 s: 1 + 24 tokens
    EXPECT_EQ(ms::cache_positions(*m, 10), 25);
    // 5000 frames would earn a budget larger than the decoder can address, so the size is capped
    // at the decoder's positions.
    EXPECT_EQ(ms::cache_positions(*m, 5000), ms::decoder_positions(*m)) << "a budget past the positions";
}

// Decoding does not keep the encoder's compute buffers: after a run the session's scheduler holds
// what the adapter, cross projection and decoder graphs need, a fraction of the encoder's.
TEST(MoonshineStreamingRun, DecodingHoldsNoEncoderBuffers) {
    const Fixture fx(Profile::compact());
    mss_test::ModelPtr m;
    ASSERT_EQ(mss_test::load_fixture(fx, fx.scripted_hello_world(), m), VELORA_OK);
    mss_test::SessionPtr s = mss_test::session(*m);
    // 200 frames stay under the 256-frame limit and are long enough for the encoder's buffers to
    // dwarf the decoder's.
    const std::vector<float> pcm = mss_test::clip(320 * 200);
    std::vector<float> encoded;
    int t_enc = 0;
    ASSERT_EQ(ms::encode_pcm_to_host(*s, *m, pcm.data(), static_cast<int>(pcm.size()), false, encoded, t_enc),
              VELORA_OK);
    // This has to be measured before the run below, which leaves the same session's scheduler with
    // the decoding buffers.
    const size_t encoder_bytes = velora::graph_exec::compute_buffer_bytes(*s);
    ASSERT_GT(encoder_bytes, 0u);
    ASSERT_EQ(ms::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    const size_t decoder_bytes = velora::graph_exec::compute_buffer_bytes(*s);
    EXPECT_GT(decoder_bytes, 0u);
    EXPECT_LT(2 * decoder_bytes, encoder_bytes);
}

TEST(MoonshineStreamingRun, PadsToWholeInputFrames) {
    const float x[] = {1, 2, 3};
    // Three samples grow to the next multiple of 4. A length that is already a multiple gains
    // nothing, and a frame length of 0 returns the input as it is.
    EXPECT_EQ(ms::right_pad_pcm(x, 3, 4), (std::vector<float>{1, 2, 3, 0}));
    EXPECT_EQ(ms::right_pad_pcm(x, 2, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(ms::right_pad_pcm(x, 3, 0), (std::vector<float>{1, 2, 3}));
}

// Seeded random weights: the text depends on the audio.
const Fixture &random_fixture() {
    // Built on first use and shared by the tests that follow, so the returned reference stays
    // valid for the rest of the program.
    static const Fixture fx(Profile::compact(), 7);
    return fx;
}

// The batch hook takes parallel arrays of pointers and counts, which point into clips here. A
// copied Batch would still point at the original's samples, so it is passed by reference.
struct Batch {
    std::vector<std::vector<float>> clips;
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    void add(std::vector<float> c) {
        clips.push_back(std::move(c));
        // Both arrays are rebuilt from clips on each call, so they keep its order and length
        // however the vectors have moved.
        ptrs.clear();
        counts.clear();
        for (auto &x : clips) {
            // An empty vector's data() need not be null, so null is stored explicitly; the hook
            // reports such a clip as an invalid argument.
            ptrs.push_back(x.empty() ? nullptr : x.data());
            counts.push_back(static_cast<int>(x.size()));
        }
    }
};

TEST(MoonshineStreamingRunBatch, CpuBatchEqualsSingleRunsAndKeepsPerClipStatuses) {
    mss_test::ModelPtr m;
    ASSERT_EQ(mss_test::load_fixture(random_fixture(), {}, m), VELORA_OK);
    mss_test::SessionPtr s = mss_test::session(*m);
    Batch b;
    b.add(mss_test::clip(9600, 1));
    b.add({});
    b.add(mss_test::clip(16000, 2));
    b.add(mss_test::clip(320 * 257, 3)); // one frame over the limit
    // The call as a whole succeeds although two of its four clips are refused; their failures
    // appear in their own result sets.
    ASSERT_EQ(ms::run_batch(s.get(), b.ptrs.data(), b.counts.data(), 4, nullptr), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 4u);
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->result_sets[3].status, VELORA_ERR_AUDIO_TOO_LONG);
    for (int i : {0, 2}) {
        // A new session for each single run keeps the batch's cache and results from influencing
        // the comparison.
        mss_test::SessionPtr one = mss_test::session(*m);
        const velora_status st = ms::run(one.get(), b.ptrs[i], b.counts[i], nullptr);
        // The statuses are compared with each other and not with VELORA_OK, because random weights
        // may run into the token budget.
        EXPECT_EQ(s->result_sets[static_cast<size_t>(i)].status, st);
        EXPECT_EQ(s->result_sets[static_cast<size_t>(i)].full_text, one->result.full_text) << "clip " << i;
    }
    EXPECT_FALSE(s->result_sets[0].full_text.empty());
}

// The clips through the batched step graph (forced on the CPU), and each alone through run.
void batched_and_single(const Fixture &fx, const Fixture::Options &o, Batch &b,
                        std::vector<velora_session::ResultSet> &batched,
                        std::vector<velora_session::ResultSet> &single) {
    mss_test::ModelPtr m;
    ASSERT_EQ(mss_test::load_fixture(fx, o, m), VELORA_OK);
    mss_test::SessionPtr s = mss_test::session(*m);
    const int n = static_cast<int>(b.clips.size());
    velora::graph_exec::testing::force_batched_route = true;
    const velora_status st = ms::run_batch(s.get(), b.ptrs.data(), b.counts.data(), n, nullptr);
    // The flag is global, so it is cleared before the assertion below, which returns on failure.
    // If it stayed set, later tests would take the batched route too.
    velora::graph_exec::testing::force_batched_route = false;
    ASSERT_EQ(st, VELORA_OK);
    // One sequence per clip, the empty one included, shows that the batched route was really
    // taken.
    EXPECT_EQ(s->kv.n_seq, n) << "the batched cache";
    batched = s->result_sets;
    for (int i = 0; i < n; ++i) {
        mss_test::SessionPtr one = mss_test::session(*m);
        // The copy is made before the run, and status and full_text are filled in afterwards.
        // Those two are the fields of single that callers may compare.
        velora_session::ResultSet r = one->result;
        r.status =
            b.ptrs[i] != nullptr ? ms::run(one.get(), b.ptrs[i], b.counts[i], nullptr) : VELORA_ERR_INVALID_ARGUMENT;
        r.full_text = one->result.full_text;
        single.push_back(r);
    }
}

TEST(MoonshineStreamingRunBatch, BatchedStepGraphEqualsSingleRuns) {
    Batch b;
    // The first two clips make 20 and 40 encoder frames, so the batch has to cope with unequal
    // lengths beside an empty clip.
    b.add(mss_test::clip(6400, 4));
    b.add(mss_test::clip(12800, 5));
    b.add({});
    const Fixture scripted(Profile::compact());
    std::vector<velora_session::ResultSet> batched, single;
    batched_and_single(scripted, scripted.scripted_hello_world(), b, batched, single);
    ASSERT_EQ(batched.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batched[i].status, single[i].status) << "clip " << i;
        EXPECT_EQ(batched[i].full_text, single[i].full_text) << "clip " << i;
    }
    EXPECT_EQ(batched[0].full_text, "hello world");
    // Random weights: the texts depend on the audio. The batched decode has no per-clip budget, so
    // the shorter of the two transcripts is the start of the other.
    batched.clear();
    // batched_and_single appends to single, so the scripted results would otherwise stay at the
    // indexes read below.
    single.clear();
    batched_and_single(random_fixture(), {}, b, batched, single);
    for (size_t i = 0; i < 2; ++i) {
        const std::string &x = batched[i].full_text, &y = single[i].full_text;
        ASSERT_FALSE(x.empty());
        // The shorter text is compared with the same number of leading characters of the longer:
        // for "ab" and "abc", the first two characters of "abc" are checked against "ab".
        EXPECT_EQ(x.size() < y.size() ? y.compare(0, x.size(), x) : x.compare(0, y.size(), y), 0)
            << "clip " << i << ": " << x << " / " << y;
    }
    EXPECT_NE(batched[0].full_text, batched[1].full_text);
}

TEST(MoonshineStreamingRunBatch, EveryClipLeftOutStillGivesOneResultEach) {
    mss_test::ModelPtr m;
    ASSERT_EQ(mss_test::load_fixture(random_fixture(), {}, m), VELORA_OK);
    mss_test::SessionPtr s = mss_test::session(*m);
    Batch b;
    b.add({});
    // 300 frames exceed the 256-frame limit. With the other clip empty, the batched route has
    // nothing to decode and still owes two result sets.
    b.add(mss_test::clip(320 * 300, 3));
    velora::graph_exec::testing::force_batched_route = true;
    const velora_status st = ms::run_batch(s.get(), b.ptrs.data(), b.counts.data(), 2, nullptr);
    velora::graph_exec::testing::force_batched_route = false;
    ASSERT_EQ(st, VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 2u);
    EXPECT_EQ(s->result_sets[0].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->result_sets[1].status, VELORA_ERR_AUDIO_TOO_LONG);
}

} // namespace
