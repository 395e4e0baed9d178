// The language-id run: the shortest clip and the refused ones, the scores vector, abort, invariance
// to a constant attention bias, sessions reused and run side by side, and the debug dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "support/log_capture.h"
#include "support/raw_file.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"

namespace {

using velora::ecapa_tdnn::k_langid_ops;
using velora_test::EcapaFixture;
using velora_test::LogCapture;

// Passes the whole vector through the family's ops table, so sample count and pointer agree here;
// the tests that need them to disagree call k_langid_ops.run themselves.
velora_status run(velora::ecapa_tdnn::Session &s, const std::vector<float> &pcm, std::vector<float> &scores) {
    return k_langid_ops.run(&s, pcm.data(), static_cast<int>(pcm.size()), scores);
}

// Opens a new session on each call, so nothing from an earlier run can reach the result. The
// status check is an EXPECT because gtest's ASSERT macros need a function returning void; after a
// failed run the caller gets the vector as run left it.
std::vector<float> scores_of(const velora::ecapa_tdnn::Model &m, const std::vector<float> &pcm, int threads = 1) {
    ecapa_test::SessionPtr s = ecapa_test::new_session(m, threads);
    std::vector<float> scores;
    EXPECT_EQ(run(*s, pcm, scores), VELORA_OK);
    return scores;
}

// 10 ms frames with a centred transform: n / 160 + 1 frames; block 3 pads 4 frames a side.
TEST(EcapaRun, ShortestClipRunsAndShorterOnesAreRefused) {
    struct Case {
        // Reflect padding by p needs more than p frames. 640 samples give 640 / 160 + 1 = 5
        // frames, enough for padding 4, while 639 give 3 + 1 = 4 and fail there. 320 give 3
        // frames, which already fail at the smaller padding of 3, so that message names 3 and not
        // 4.
        int samples;
        velora_status want;
        const char *line;
    } const cases[] = {
        {640, VELORA_OK, nullptr},
        {639, VELORA_ERR_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=4 is too short for reflect padding 4"},
        {480, VELORA_ERR_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=4 is too short for reflect padding 4"},
        {320, VELORA_ERR_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=3 is too short for reflect padding 3"},
        {100, VELORA_ERR_AUDIO_TOO_SHORT, nullptr}, // below the front end's two frames
        {0, VELORA_ERR_AUDIO_TOO_SHORT, nullptr},
    };
    const velora::ecapa_tdnn::Model &m = ecapa_test::tiny_model();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.samples);
        LogCapture capture;
        ecapa_test::SessionPtr s = ecapa_test::new_session(m);
        // Two entries of 7 match neither the four-label size nor a plausible result, so a refused
        // run that resized, cleared or wrote the vector would show.
        std::vector<float> scores(2, 7.0f);
        // One sample more than the case uses keeps pcm.data() non-null when samples is 0. That
        // case then tests the length check and not the null-pointer refusal, which has another
        // status.
        const std::vector<float> pcm = ecapa_test::audio(static_cast<size_t>(c.samples) + 1);
        EXPECT_EQ(k_langid_ops.run(s.get(), pcm.data(), c.samples, scores), c.want);
        if (c.want == VELORA_OK) {
            EXPECT_EQ(scores.size(), 4u);
        } else {
            EXPECT_EQ(scores, std::vector<float>(2, 7.0f)); // left as it was
            if (c.line != nullptr) {
                EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.line));
            }
        }
    }
}

TEST(EcapaRun, ScoresHaveOneEntryPerLabelWhateverTheirEarlierSize) {
    const velora::ecapa_tdnn::Model &m = ecapa_test::tiny_model();
    ecapa_test::SessionPtr s = ecapa_test::new_session(m);
    const std::vector<float> pcm = ecapa_test::audio(16000);
    // Empty, exact and oversized vectors: run has to set the size itself. Appending to the 11 old
    // entries, or keeping them, would fail the size check.
    for (size_t before : {0u, 4u, 11u}) {
        std::vector<float> scores(before, 3.0f);
        ASSERT_EQ(run(*s, pcm, scores), VELORA_OK);
        EXPECT_EQ(scores.size(), 4u);
        for (float v : scores)
            EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(EcapaRun, InvalidCallsAreRefused) {
    const velora::ecapa_tdnn::Model &m = ecapa_test::tiny_model();
    std::vector<float> scores;
    const std::vector<float> pcm = ecapa_test::audio(1600);
    ecapa_test::SessionPtr s = ecapa_test::new_session(m);
    // Each call breaks one argument and keeps the others valid, so the status can only come from
    // that argument's check.
    EXPECT_EQ(k_langid_ops.run(s.get(), nullptr, 1600, scores), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(k_langid_ops.run(s.get(), pcm.data(), -1, scores), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(k_langid_ops.run(nullptr, pcm.data(), 1600, scores), VELORA_ERR_INVALID_ARGUMENT);
    // Clears the pointer in this session only; the tiny model itself is shared between tests and
    // stays as it was. This comes last because the session cannot run afterwards.
    s->model = nullptr;
    EXPECT_EQ(k_langid_ops.run(s.get(), pcm.data(), 1600, scores), VELORA_ERR_INVALID_ARGUMENT);
}

TEST(EcapaRun, AbortBeforeOrAfterTheFrontEnd) {
    const velora::ecapa_tdnn::Model &m = ecapa_test::tiny_model();
    const std::vector<float> pcm = ecapa_test::audio(16000);
    for (int true_from : {1, 2}) {
        SCOPED_TRACE(true_from);
        ecapa_test::SessionPtr s = ecapa_test::new_session(m);
        // The callback is a lambda without captures, as a plain function pointer requires, so the
        // poll count and the threshold travel through abort_user_data.
        struct Counter {
            int polls = 0, true_from = 0;
        } counter{0, true_from};
        s->abort_callback = [](void *u) {
            Counter &c = *static_cast<Counter *>(u);
            // The count goes up before the comparison. With true_from 2 the first poll gives 1 >=
            // 2, false, and the second 2 >= 2, true.
            return ++c.polls >= c.true_from;
        };
        s->abort_user_data = &counter;
        std::vector<float> scores(3, 1.0f);
        EXPECT_EQ(run(*s, pcm, scores), VELORA_ERR_ABORTED);
        EXPECT_TRUE(s->aborted);
        // Equality shows two things: the run polled often enough to reach the threshold, and it
        // did not poll again once the callback had returned true.
        EXPECT_EQ(counter.polls, true_from);
        EXPECT_EQ(scores.size(), 3u);
    }
}

// The attention bias is constant along time, so the softmax over time cannot see it.
TEST(EcapaRun, ConstantAddedToTheAttentionBiasLeavesTheScores) {
    // Adding c to each logit multiplies both the numerator and the sum of the softmax by exp(c),
    // which cancels. The shift is made on a copy of the bias and handed over as an override, so
    // the shared fixture keeps its values.
    const EcapaFixture &fx = ecapa_test::tiny_fixture();
    EcapaFixture::Options o;
    std::vector<float> bias = fx.values("asp.attn.bias");
    for (float &b : bias)
        b += 3.5f;
    o.values["asp.attn.bias"] = bias;
    ecapa_test::ModelPtr shifted;
    ASSERT_EQ(ecapa_test::load_fixture(fx, o, shifted), VELORA_OK);
    const std::vector<float> pcm = ecapa_test::audio(12000);
    // Exact float equality without a tolerance: the shift may not even reach the scores as a
    // rounding difference.
    EXPECT_EQ(scores_of(*shifted, pcm), scores_of(ecapa_test::tiny_model(), pcm));
}

// One session over clips of different lengths gives what fresh sessions give; thread counts and
// sessions running side by side on one model agree.
TEST(EcapaRun, SessionsReusedThreadedAndConcurrentAgree) {
    const velora::ecapa_tdnn::Model &m = ecapa_test::tiny_model();
    // The order is long, short, medium. State left in the reused session by the 24000-sample clip
    // would disturb the 3000-sample one, and buffers fitted to that one would be too small for the
    // third.
    const std::vector<std::vector<float>> clips = {ecapa_test::audio(24000, 1), ecapa_test::audio(3000, 2),
                                                   ecapa_test::audio(16000, 3)};
    std::vector<std::vector<float>> fresh;
    for (const auto &c : clips)
        fresh.push_back(scores_of(m, c));
    ecapa_test::SessionPtr s = ecapa_test::new_session(m);
    for (size_t i = 0; i < clips.size(); ++i) {
        std::vector<float> scores;
        ASSERT_EQ(run(*s, clips[i], scores), VELORA_OK);
        EXPECT_EQ(scores, fresh[i]) << i;
    }
    // Three threads are compared within a tolerance, unlike the one-thread runs above and below,
    // which must match exactly.
    const std::vector<float> threaded = scores_of(m, clips[0], 3);
    EXPECT_LT(velora_test::max_scaled_error(threaded, fresh[0]), 1e-5);

    // Sized before the threads start, so each thread writes its own element, no reallocation
    // happens and no lock is needed. The index is captured by value because the loop changes it
    // while earlier threads are running.
    std::vector<std::vector<float>> side(clips.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clips.size(); ++i)
        threads.emplace_back([&, i] { side[i] = scores_of(m, clips[i]); });
    // The threads hold references to side, clips and m, so all of them must end before side is
    // compared or these locals go out of scope.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(side, fresh);
}

using velora_test::exists;
using velora_test::read_f32;

// The dump switch is read once per process: the dumping run happens in a child. Every listed tensor
// is written and holds what the host network computes (the attention logits with their bias, block 1's
// tdnn1 before Res2 writes over it), and the scores are the ones the network gives.
TEST(EcapaRun, DumpsWriteEveryListedTensor) {
    // In this style gtest starts the test binary again for the child instead of only forking, so
    // the dump switch has not been read there, whatever tests ran earlier in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the failing stage: 2 the run, 3 a missing file, 4 a tensor that differs,
    // 5 the scores. The host network starts from the dumped fe.mel, so its comparison covers the
    // graph and not the front end, and setenv touches the child's environment only.
    EXPECT_EXIT(
        {
            velora_test::TempDir dir;
            setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
            const velora::ecapa_tdnn::Model &m = ecapa_test::tiny_model();
            ecapa_test::SessionPtr s = ecapa_test::new_session(m);
            const std::vector<float> pcm = ecapa_test::audio(8000);
            std::vector<float> scores;
            if (run(*s, pcm, scores) != VELORA_OK) std::exit(2);
            int missing = 0;
            std::vector<std::string> names = ecapa_test::graph_output_names();
            names.insert(names.begin(), "fe.mel");
            for (const std::string &name : names)
                for (const char *ext : {".f32", ".json"})
                    if (!exists(dir.file(name + ext))) {
                        // Counts on instead of leaving at the first gap, so one failure lists each
                        // missing file.
                        std::fprintf(stderr, "missing dump %s%s\n", name.c_str(), ext);
                        ++missing;
                    }
            if (missing != 0) std::exit(3);
            const std::vector<float> mel = read_f32(dir.file("fe.mel.f32"));
            const auto &fx = ecapa_test::tiny_fixture();
            const auto want = ecapa_test::host_network(
                fx.profile(), [&](const std::string &n) -> const std::vector<float> & { return fx.values(n); }, mel,
                static_cast<int>(mel.size() / 60));
            for (const std::string &name : ecapa_test::graph_output_names())
                if (ecapa_test::scaled_error(read_f32(dir.file(name + ".f32")), want.at(name)) > 1e-4) {
                    std::fprintf(stderr, "dump %s differs from the host network\n", name.c_str());
                    std::exit(4);
                }
            if (ecapa_test::scaled_error(scores, want.at("cls.logits_raw")) > 1e-4) std::exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
