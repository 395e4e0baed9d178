// The whisper batch hook: clips decoded together in lockstep give the results of single runs; the
// clips the batch cannot take go through the single path in clip order. The batched decoder is
// reached on this machine's CPU backend through the test switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/compute.h"
#include "arch/whisper/run_batch.h"
#include "graph_exec.h"
#include "run_harness.h"
#include "scripts.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace whisper_test;
using Result = velora_session::ResultSet;

struct BatchedRoute {
    BatchedRoute() { velora::graph_exec::testing::force_batched_route = true; }
    ~BatchedRoute() { velora::graph_exec::testing::force_batched_route = false; }
};

// The shared script, with a language detected from the start token (the no-speech token is
// likely there, but the text is sure).
ScriptedWhisper detecting() {
    ScriptedWhisper w = two_segments();
    const auto &t = w.tokens();
    w.after(t.sot, {{t.first_language + 2, 10.0f}, {t.nospeech, 12.0f}});
    return w;
}

struct Clips {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    explicit Clips(std::initializer_list<double> seconds) {
        for (double s : seconds)
            audio.push_back(s > 0 ? tone(s) : std::vector<float>());
        for (const auto &a : audio) {
            ptrs.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
    }
    int n() const { return static_cast<int>(ptrs.size()); }
};

void expect_same(const Result &batch, const Result &single, const std::string &what) {
    EXPECT_EQ(batch.status, single.status) << what;
    ASSERT_EQ(batch.segments.size(), single.segments.size()) << what;
    for (size_t i = 0; i < batch.segments.size(); ++i) {
        EXPECT_EQ(batch.segments[i].text, single.segments[i].text) << what;
        EXPECT_EQ(batch.segments[i].t0_ms, single.segments[i].t0_ms) << what;
        EXPECT_EQ(batch.segments[i].t1_ms, single.segments[i].t1_ms) << what;
    }
    EXPECT_EQ(batch.full_text, single.full_text) << what;
    EXPECT_EQ(batch.raw_text, single.raw_text) << what;
    EXPECT_EQ(batch.language, single.language) << what;
    EXPECT_EQ(batch.timestamp_kind, single.timestamp_kind) << what;
    EXPECT_EQ(batch.result_valid, single.result_valid) << what;
}

// The single-run result of one clip, as the library interface leaves it.
Result single_run(ScriptedRun &r, const std::vector<float> &pcm, const velora_run_params *params) {
    const velora_status st = velora_run(r.session(), pcm.data(), static_cast<int32_t>(pcm.size()), params);
    Result out = st == VELORA_OK ? r.session()->capture_result(VELORA_OK) : Result{};
    out.status = st;
    return out;
}

velora_status run_batch(ScriptedRun &r, const Clips &c, const velora_run_params *params) {
    r.session()->result_sets.clear();
    return velora::whisper::whisper_run_batch(r.session(), c.ptrs.data(), c.counts.data(), c.n(), params);
}

TEST(WhisperBatch, BatchedClipsMatchSingleRuns) {
    ScriptedRun r(detecting());
    ASSERT_TRUE(r.ok());
    // A clip of a full window, a shorter one, a missing one and one longer than a window.
    const Clips clips{1.0, 0.6, 0.0, 1.5};
    RunOptions o;
    std::vector<Result> single;
    for (int k = 0; k < clips.n(); ++k) {
        if (clips.ptrs[k] == nullptr) {
            Result invalid;
            invalid.status = VELORA_ERR_INVALID_ARGUMENT;
            single.push_back(invalid);
            continue;
        }
        single.push_back(single_run(r, clips.audio[k], o.get()));
    }
    EXPECT_EQ(single[0].language, "de");
    EXPECT_EQ(single[1].segments.back().t1_ms, 600);

    BatchedRoute route;
    velora_test::ScopedEnv perf("VELORA_PERF_DEBUG", "1");
    velora_test::LogCapture log;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    // The two short clips were decoded together, the long one alone.
    EXPECT_TRUE(log.contains("whisper run_batch: n=4 batched=2 serial=1 tiers=6 want_ts=1 T_enc_max=50 kv_window=64 "
                             "(cap 64) prompt=3"));
    ASSERT_EQ(r.session()->result_sets.size(), 4u);
    for (int k = 0; k < clips.n(); ++k)
        expect_same(r.session()->result_sets[k], single[k], "clip " + std::to_string(k));
}

// Under a named language no detection runs and no language is reported; without timestamps each
// clip is one segment.
TEST(WhisperBatch, NamedLanguageWithoutTimestamps) {
    ScriptedWhisper w = detecting();
    w.chain({w.tokens().notimestamps, 'O', 'k', w.tokens().eot});
    ScriptedRun r(w);
    ASSERT_TRUE(r.ok());
    const Clips clips{1.0, 0.3};
    RunOptions o;
    o.params.language = "en";
    o.params.timestamps = VELORA_TIMESTAMPS_NONE;
    BatchedRoute route;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    ASSERT_EQ(r.session()->result_sets.size(), 2u);
    for (const Result &res : r.session()->result_sets) {
        EXPECT_EQ(res.full_text, "Ok");
        ASSERT_EQ(res.segments.size(), 1u);
        EXPECT_EQ(res.segments[0].t1_ms, 0);
        EXPECT_EQ(res.language, "");
        EXPECT_EQ(res.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    }
}

// With seed s clip k samples with s + k, as a single run seeded s + k does; seed 0 is fixed too.
TEST(WhisperBatch, EachClipSamplesWithItsOwnSeed) {
    ScriptedRun r(sampled_loop());
    ASSERT_TRUE(r.ok());
    const Clips clips{1.0, 1.0, 1.0};
    RunOptions o;
    o.params.language = "en";
    o.ext.seed = 77;
    BatchedRoute route;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    EXPECT_EQ(r.whisper().kv.n_seq, 3); // one batched cache for the three clips
    const std::vector<Result> batch = r.session()->result_sets;
    ASSERT_EQ(batch.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        RunOptions one;
        one.params.language = "en";
        one.ext.seed = 77 + k;
        const Result single = single_run(r, clips.audio[k], one.get());
        expect_same(batch[k], single, "clip " + std::to_string(k));
    }
    // The clips did sample differently (at least one pair differs).
    EXPECT_TRUE(batch[0].full_text != batch[1].full_text || batch[1].full_text != batch[2].full_text);

    o.ext.seed = 0;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    const std::vector<Result> first = r.session()->result_sets;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    for (int k = 0; k < 3; ++k)
        expect_same(r.session()->result_sets[k], first[k], "seed 0");
}

// A clip whose decode stops inside the window continues through the single path with later
// windows; the result sets keep the clip order.
TEST(WhisperBatch, UnfinishedWindowGoesToTheSinglePath) {
    ScriptedRun r(unfinished_tail());
    ASSERT_TRUE(r.ok());
    const Clips clips{1.0, 1.0};
    RunOptions o;
    o.params.language = "en";
    const Result single = single_run(r, clips.audio[0], o.get());
    ASSERT_EQ(single.status, VELORA_OK);
    EXPECT_EQ(single.segments.size(), 3u);
    BatchedRoute route;
    velora_test::ScopedEnv perf("VELORA_PERF_DEBUG", "1");
    velora_test::LogCapture log;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    EXPECT_TRUE(log.contains("whisper run_batch: n=2 batched=2 serial=2 "));
    ASSERT_EQ(r.session()->result_sets.size(), 2u);
    for (int k = 0; k < 2; ++k)
        expect_same(r.session()->result_sets[k], single, "clip " + std::to_string(k));
}

// Without the batched route (this CPU backend), with one clip, or with a prefix, every clip goes
// through the single path and gets the single-run result.
TEST(WhisperBatch, SerialRoutes) {
    ScriptedRun r(detecting());
    ASSERT_TRUE(r.ok());
    const Clips clips{1.0, 0.0, 0.5};
    RunOptions o;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    const std::vector<Result> serial = r.session()->result_sets; // a single run drops the list
    ASSERT_EQ(serial.size(), 3u);
    EXPECT_EQ(serial[1].status, VELORA_ERR_INVALID_ARGUMENT);
    expect_same(serial[0], single_run(r, clips.audio[0], o.get()), "cpu");
    expect_same(serial[2], single_run(r, clips.audio[2], o.get()), "cpu");

    BatchedRoute route;
    const Clips one{1.0};
    ASSERT_EQ(run_batch(r, one, o.get()), VELORA_OK);
    const std::vector<Result> alone = r.session()->result_sets;
    ASSERT_EQ(alone.size(), 1u);
    expect_same(alone[0], single_run(r, one.audio[0], o.get()), "one clip");

    // A transcript prefix: the single path, with the results of single runs.
    ScriptedWhisper w = detecting();
    w.chain({fixture_encode(" Hey").back(), 'y', 'o', w.tokens().eot});
    ScriptedRun prefixed(w);
    ASSERT_TRUE(prefixed.ok());
    RunOptions p;
    p.params.prefix = "Hey";
    ASSERT_EQ(run_batch(prefixed, clips, p.get()), VELORA_OK);
    const std::vector<Result> with_prefix = prefixed.session()->result_sets;
    ASSERT_EQ(with_prefix.size(), 3u);
    EXPECT_EQ(with_prefix[0].full_text, "yo");
    expect_same(with_prefix[0], single_run(prefixed, clips.audio[0], p.get()), "prefix");
    expect_same(with_prefix[2], single_run(prefixed, clips.audio[2], p.get()), "prefix");

    // Bad caller prompt ids: each clip reports the refusal.
    const std::vector<int32_t> bad = {'a', 99999};
    o.ext.prompt_tokens = bad.data();
    o.ext.n_prompt_tokens = bad.size();
    velora_test::LogCapture log;
    ASSERT_EQ(run_batch(r, clips, o.get()), VELORA_OK);
    ASSERT_EQ(r.session()->result_sets.size(), 3u);
    for (const Result &res : r.session()->result_sets)
        EXPECT_EQ(res.status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 2u);
}

TEST(WhisperBatch, RefusedCalls) {
    ScriptedRun r(detecting());
    ASSERT_TRUE(r.ok());
    const Clips clips{1.0};
    EXPECT_EQ(velora::whisper::whisper_run_batch(nullptr, clips.ptrs.data(), clips.counts.data(), 1, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::whisper::whisper_run_batch(r.session(), nullptr, clips.counts.data(), 1, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::whisper::whisper_run_batch(r.session(), clips.ptrs.data(), clips.counts.data(), 0, nullptr),
              VELORA_ERR_INVALID_ARGUMENT);
    RunOptions o;
    o.ext.struct_size = 79;
    EXPECT_EQ(velora::whisper::whisper_run_batch(r.session(), clips.ptrs.data(), clips.counts.data(), 1, o.get()),
              VELORA_ERR_STRUCT_SIZE);
}

} // namespace
