// The audio-LLM decoder kit on a tiny seeded decoder: prefill plus steps give the teacher-forced
// logits, a chunked prefill equals a one-shot one, a cache grown during decoding equals a large one,
// flash equals soft-max attention, batched prefill and steps equal single runs, ties go to the lowest
// index, and the abort callback is polled at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../nn/net_harness.h"
#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/delay_scale.h"
#include "common/llm/greedy.h"
#include "common/llm/ring_kv.h"
#include "ggml-backend.h"
#include "graph_exec.h"
#include "log.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using namespace nettest;
namespace lm = velora::causal_lm;
namespace llm = velora::llm;

// Each of the 2 key/value heads is shared by two of the 4 query heads, so a cached token needs 2 x
// 4 = 8 floats of K and 8 of V per layer, while the queries fill 4 x 4 = 16, the hidden width.
constexpr int kHidden = 16, kInter = 12, kLayers = 2, kHeads = 4, kKvHeads = 2, kHeadDim = 4, kVocab = 24;
// Rows in the long cache. The longest sequence prefilled or stepped with it is the 20 positions of
// the ring test, and the verification test asks for one row more than this to provoke a refusal.
constexpr int kCtx = 48;
// Flash attention on the CPU rounds Q, K and V through F16: observed up to 2e-4 on these logits.
constexpr double kFlashTol = 2e-3;
// Soft-max paths differ only by summation order: observed below 1e-5.
constexpr double kExactTol = 1e-4;

// The view points at tensors that live in the net, so a TinyLm has to outlive every session and
// graph that reads its weights.
struct TinyLm {
    Net net;
    llm::DecoderView view;

    // The weights depend on the order of the draws from the seeded generator, so inserting or
    // moving one changes the ones after it. The zero head draws nothing: a seed gives the same
    // blocks with it or without it. Unless it is asked for, view.output keeps its default.
    explicit TinyLm(uint32_t seed, bool zero_head = false) {
        Rng rng(seed);
        // Random offsets shifted by one, so that the norm gains lie around 1 instead of around 0,
        // where they would wipe out the signal they scale.
        auto norm = [&](int n) {
            std::vector<float> v = rng.vec(static_cast<size_t>(n), 0.2f);
            for (float &e : v)
                e += 1.0f;
            return net.data(GGML_TYPE_F32, {n}, v);
        };
        // Dividing by the square root of the input width keeps the size of a product about the
        // same whatever the width. The embedding, for instance, gets 4 / sqrt(16) = 1. The input
        // width is the first ggml dimension, so the embedding stores one row of kHidden floats per
        // token id, which the tests rely on when they read it back.
        auto mat = [&](int din, int dout, float scale) {
            return net.rand(rng, GGML_TYPE_F32, {din, dout}, scale / std::sqrt(static_cast<float>(din)), nullptr);
        };
        view.token_embd = mat(kHidden, kVocab, 4.0f);
        view.output_norm = norm(kHidden);
        if (zero_head) {
            std::vector<float> z(static_cast<size_t>(kHidden * kVocab), 0.0f);
            view.output = net.data(GGML_TYPE_F32, {kHidden, kVocab}, z);
        }
        for (int l = 0; l < kLayers; ++l) {
            lm::BlockView b;
            b.attn_norm = norm(kHidden);
            b.ffn_norm = norm(kHidden);
            b.wq = mat(kHidden, kHeads * kHeadDim, 1.5f);
            b.wk = mat(kHidden, kKvHeads * kHeadDim, 1.5f);
            b.wv = mat(kHidden, kKvHeads * kHeadDim, 1.0f);
            b.wo = mat(kHeads * kHeadDim, kHidden, 1.0f);
            b.q_norm = norm(kHeadDim);
            b.k_norm = norm(kHeadDim);
            // Two kInter-wide projections share this matrix: it has 24 outputs while down takes
            // 12, so the two halves have to be merged before down.
            b.gate_up = mat(kHidden, 2 * kInter, 1.0f);
            b.down = mat(kInter, kHidden, 1.0f);
            view.blocks.push_back(b);
        }
        view.params.n_heads = kHeads;
        view.params.n_kv_heads = kKvHeads;
        view.params.head_dim = kHeadDim;
        view.params.rope_n_ctx_orig = 4096;
        view.params.rms_eps = 1e-6f;
        view.params.rope_freq_base = 10000.0f;
        view.hidden = kHidden;
        view.vocab = kVocab;
        // The upload comes last, once the tensors have been created; from here on the graphs and
        // host_rows can read their values from the backend.
        net.upload();
    }
};

// A session with a CPU scheduler over the test net's backend.
struct Runner {
    llm::AudioLlmSession s;
    explicit Runner(ggml_backend_t backend) {
        // The one backend in the list must be the CPU one, because the ggml scheduler requires its
        // last backend to be a CPU. The scheduler copies the handle, so passing the address of the
        // parameter is fine. 16384 bounds the graph size it can take.
        s.sched = ggml_backend_sched_new(&backend, nullptr, 1, 16384, false, true);
        // kv_element_type maps 1 to F32, the type cache() also asks for. With F16 rows, rounding
        // in the cache would add to the differences the tolerances are meant to measure.
        s.kv_type = 1;
    }
    // The cache is returned to the test and is not stored in the session, so the test releases it
    // with free(). The check is an EXPECT because the fatal gtest ASSERT macros need a function
    // returning void.
    lm::KvCache cache(ggml_backend_t backend, int n_ctx, int n_seq = 1) {
        lm::KvCache c;
        EXPECT_TRUE(lm::kv_init_batched(c, backend, n_ctx, kHeadDim, kKvHeads, kLayers, n_seq, GGML_TYPE_F32));
        return c;
    }
};

// A prompt with dense rows spliced at rows_at.
struct Prompt {
    std::vector<int32_t> ids;
    std::vector<float> rows;
    int32_t rows_at = 0;
    // The view borrows the vectors: the Prompt must stay alive and unchanged while the view is
    // used. The row count follows from the floats held, so 64 floats give 64 / 16 = 4 rows, and a
    // prompt without rows passes null and 0.
    llm::SplicedPrompt view() const {
        llm::SplicedPrompt p;
        p.ids = ids.data();
        p.n_tokens = static_cast<int32_t>(ids.size());
        p.rows = rows.empty() ? nullptr : rows.data();
        p.rows_at = rows_at;
        p.n_rows = static_cast<int32_t>(rows.size() / kHidden);
        return p;
    }
};

// n_tokens counts the whole prompt, including the positions the dense rows take over. The ids are
// drawn before the rows, so the same seed and token count give the same ids however many rows
// follow.
Prompt make_prompt(uint32_t seed, int n_tokens, int rows_at, int n_rows) {
    Rng rng(seed);
    Prompt p;
    // The upper bound stays just below kVocab, so truncation to an integer gives ids 0 to 23.
    for (int i = 0; i < n_tokens; ++i)
        p.ids.push_back(static_cast<int32_t>(rng.uni(0.0f, kVocab - 0.01f)));
    p.rows = rng.vec(static_cast<size_t>(n_rows * kHidden), 1.0f);
    p.rows_at = rows_at;
    return p;
}

// Every position's logits of the prompt in one prefill.
std::vector<float> teacher_forced(TinyLm &m, const Prompt &p, bool flash) {
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), kCtx);
    llm::PrefillOpts opts;
    opts.flash = flash;
    // This makes the prefill return n_tokens x kVocab floats, one row per position, where the
    // default returns just the last position's row.
    opts.all_logits = true;
    llm::PrefillOutcome out;
    EXPECT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, out), VELORA_OK);
    c.free();
    return out.logits;
}

// The logits lie row after row: position 2 is floats 48 to 71. The position must be inside the
// prefilled prompt, as nothing here checks it.
std::vector<float> row_of(const std::vector<float> &all, int pos) {
    return std::vector<float>(all.begin() + pos * kVocab, all.begin() + (pos + 1) * kVocab);
}

std::vector<double> to_d(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

// The budget counts the first token that the prefill produced, so a budget of 6 allows 5 steps.
// The capacity equals the starting length, which forbids growth; a test that wants the cache to
// grow raises kv_cap afterwards.
llm::GreedyConfig greedy(ggml_backend_t backend, int budget, int n_kv, bool flash) {
    llm::GreedyConfig g;
    g.eos = -1; // never: the budget stops
    g.budget = budget;
    g.n_kv = n_kv;
    g.kv_cap = n_kv;
    g.backend = backend;
    g.flash = flash;
    g.step_caller = "test step";
    g.run_caller = "test run";
    return g;
}

// The parameter picks the attention path, true for flash and false for soft-max, so each TEST_P
// below runs once on either path.
class Kit : public testing::TestWithParam<bool> {};

TEST_P(Kit, PrefillPlusStepsGiveTheTeacherForcedLogits) {
    const bool flash = GetParam();
    const double tol = flash ? kFlashTol : kExactTol;
    TinyLm m(11);
    // Nine tokens whose positions 2 to 5 take the four dense rows.
    Prompt p = make_prompt(3, 9, 2, 4);
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), kCtx);
    llm::PrefillOpts opts;
    opts.flash = flash;
    llm::PrefillOutcome pre;
    ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);
    // Without all_logits one row comes back, that of the last prompt position, from which
    // first_token is chosen.
    ASSERT_EQ(pre.logits.size(), static_cast<size_t>(kVocab));
    EXPECT_EQ(c.n_past, 9);

    // Steps by hand, reading each step's logits.
    std::vector<int32_t> tokens{pre.first_token};
    std::vector<std::vector<float>> step_logits{pre.logits};
    // Five steps at positions 9 to 13, each with a fresh context and graph. The position and cache
    // row come from the inputs set below, so nothing here advances c.n_past.
    for (int pos = 9; pos < 14; ++pos) {
        ASSERT_TRUE(velora::graph_exec::new_compute_ctx(r.s, 8u << 20));
        llm::StepGraph g = llm::build_step(r.s.graph_ctx, m.view, c, 16, flash, "test step");
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(velora::graph_exec::alloc_graph(r.s, g.graph, "test", 0));
        // The graph attends to 16 cache rows, and the ones after pos hold nothing yet, so they
        // stay at minus infinity. Row pos itself is open because the token attends to itself: at
        // position 9 rows 0 to 9 are open and 10 to 15 are shut.
        std::vector<float> mask(16, -INFINITY);
        for (int j = 0; j <= pos; ++j)
            mask[static_cast<size_t>(j)] = 0.0f;
        velora::graph_exec::set_input_i32(g.token, {tokens.back()});
        velora::graph_exec::set_input_i32(g.position, {pos});
        velora::graph_exec::set_input_i64(g.kv_row, {pos});
        velora::graph_exec::set_input_f16(g.mask, mask);
        ASSERT_EQ(velora::graph_exec::compute_graph(r.s, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> lg;
        velora::graph_exec::read_f32(g.logits, 0, kVocab, lg);
        int32_t arg = -1;
        ggml_backend_tensor_get(g.argmax, &arg, 0, sizeof arg);
        // The argmax computed inside the graph must agree with the host's choice on the same
        // logits, ties included.
        EXPECT_EQ(arg, llm::argmax_lowest(lg.data(), lg.size()));
        step_logits.push_back(lg);
        tokens.push_back(arg);
    }
    Prompt full = p;
    // The last of the six tokens was produced but never fed, so it is left out: 9 + 5 = 14 tokens
    // go into the reference prefill.
    full.ids.insert(full.ids.end(), tokens.begin(), tokens.end() - 1);
    const std::vector<float> tf = teacher_forced(m, full, flash);
    // Row 8 is the last prompt position and matches the prefill's own logits; rows 9 to 13 match
    // the five steps.
    for (size_t i = 0; i < step_logits.size(); ++i)
        EXPECT_LT(max_rel_diff(step_logits[i], to_d(row_of(tf, 8 + static_cast<int>(i)))), tol) << "step " << i;

    // The greedy loop from the same prefill produces the same tokens.
    Runner r2(m.net.backend());
    lm::KvCache c2 = r2.cache(m.net.backend(), kCtx);
    ASSERT_EQ(llm::run_prefill(r2.s, m.view, c2, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);
    // A second session and cache are used because the manual steps have already written rows 9 to
    // 13 of the first cache.
    std::vector<int32_t> got{pre.first_token};
    llm::Stop stop;
    llm::GreedyStats stats;
    ASSERT_EQ(llm::run_greedy(r2.s, m.view, c2, greedy(m.net.backend(), 6, 16, flash), got, stop, &stats), VELORA_OK);
    // The loop can also end early on a repeat, which depends on what the random weights produce.
    // The exact counts hold for a budget stop: 6 tokens with 1 already there make 5 steps, and 9 +
    // 5 = 14 cached positions.
    if (stop == llm::Stop::budget) {
        EXPECT_EQ(got, tokens);
        EXPECT_EQ(stats.steps, 5);
        EXPECT_EQ(c2.n_past, 14);
    } else {
        ASSERT_LE(got.size(), tokens.size()); // the repetition guard cut a repeat
    }
    c.free();
    c2.free();
}

TEST_P(Kit, ChunkedPrefillEqualsOneShot) {
    const bool flash = GetParam();
    TinyLm m(5);
    Prompt p = make_prompt(8, 11, 2, 6); // dense rows 2..7 cross the chunk edges
    std::vector<float> once, chunked;
    int chunks = 0;
    // The first size is far above 11 tokens and gives a single pass. The second cuts the prompt
    // into 3 + 3 + 3 + 2, with the dense rows split as 2, then 3 to 5, then 6 and 7.
    for (const char *size : {"2048", "3"}) {
        // The variable has to be set before run_prefill is called, and the guard is scoped to the
        // iteration so that one size does not leak into the next run.
        velora_test::ScopedEnv env("VELORA_PREFILL_CHUNK", size);
        Runner r(m.net.backend());
        lm::KvCache c = r.cache(m.net.backend(), kCtx);
        llm::PrefillOpts opts;
        opts.flash = flash;
        opts.all_logits = true;
        llm::PrefillOutcome out;
        ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, out), VELORA_OK);
        (once.empty() ? once : chunked) = out.logits;
        // Overwritten on each pass, so the check after the loop sees the count of the run with
        // chunks of 3.
        chunks = out.chunks;
        c.free();
    }
    EXPECT_EQ(chunks, 4);
    ASSERT_EQ(once.size(), static_cast<size_t>(11 * kVocab));
    EXPECT_LT(max_rel_diff(chunked, to_d(once)), flash ? kFlashTol : kExactTol);
}

TEST_P(Kit, GrownCacheEqualsLargeCache) {
    const bool flash = GetParam();
    TinyLm m(21);
    Prompt p = make_prompt(4, 6, 1, 3);
    std::vector<std::vector<int32_t>> runs;
    // The prompt takes 6 rows and the budget allows 21 steps, at positions 6 to 26, so a full run
    // needs 27 rows. A cache of 8 must grow on the way, while one of 32 never has to.
    for (int initial : {8, 32}) {
        Runner r(m.net.backend());
        lm::KvCache c = r.cache(m.net.backend(), initial);
        llm::PrefillOpts opts;
        opts.flash = flash;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);
        std::vector<int32_t> tokens{pre.first_token};
        llm::GreedyConfig g = greedy(m.net.backend(), 22, initial, flash);
        // Both runs get the same ceiling, so the starting length is the one thing that differs
        // between them.
        g.kv_cap = 32;
        llm::Stop stop;
        ASSERT_EQ(llm::run_greedy(r.s, m.view, c, g, tokens, stop), VELORA_OK);
        // run_greedy replaces the cache through the reference, so n_ctx shows the growth here and
        // the free() below releases the grown cache.
        EXPECT_EQ(c.n_ctx, 32) << "initial " << initial;
        runs.push_back(tokens);
        c.free();
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Guards against an empty success: two runs that both stopped before their first step would
    // compare equal as well.
    EXPECT_GE(runs[0].size(), 2u);
}

// GoogleTest expands the suite when it is initialised, not at this line, so the Kit tests defined
// further down are also run with both values.
INSTANTIATE_TEST_SUITE_P(Attention, Kit, testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "flash" : "softmax"); });

TEST(KitAttention, FlashEqualsSoftmax) {
    TinyLm m(31);
    Prompt p = make_prompt(6, 12, 3, 5);
    EXPECT_LT(max_rel_diff(teacher_forced(m, p, true), to_d(teacher_forced(m, p, false))), kFlashTol);
}

TEST(KitBatched, BatchedPrefillAndStepsEqualSingleRuns) {
    TinyLm m(41);
    // Different prompt lengths (7, 10, 5) and different numbers of dense rows (3, 5, 1) make the
    // batch uneven, so an offset taken from the wrong sequence would show up.
    const std::vector<Prompt> prompts = {make_prompt(1, 7, 2, 3), make_prompt(2, 10, 2, 5), make_prompt(3, 5, 2, 1)};
    // The longest sequence uses 10 prompt rows plus 5 steps, 15 in total, so 24 rows suffice
    // without growth.
    const int budget = 6, n_kv = 24;
    std::vector<std::vector<int32_t>> single;
    std::vector<float> single_logits;
    for (const Prompt &p : prompts) {
        Runner r(m.net.backend());
        lm::KvCache c = r.cache(m.net.backend(), n_kv);
        llm::PrefillOpts opts;
        // The batched step graph below is built with flash, so the single runs use it too and the
        // token ids can be compared exactly.
        opts.flash = true;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);
        // The rows are appended in prompt order, giving 3 x 24 floats in the layout the batched
        // prefill is compared against.
        single_logits.insert(single_logits.end(), pre.logits.begin(), pre.logits.end());
        std::vector<int32_t> tokens{pre.first_token};
        llm::Stop stop;
        ASSERT_EQ(llm::run_greedy(r.s, m.view, c, greedy(m.net.backend(), budget, n_kv, true), tokens, stop),
                  VELORA_OK);
        single.push_back(tokens);
        c.free();
    }

    Runner r(m.net.backend());
    ASSERT_EQ(r.s.prepare_batch_cache(m.net.backend(), n_kv, 3, {kHeadDim, kKvHeads, kLayers}, "test"), VELORA_OK);
    // The views point into the prompts, which stay in scope until the batched prefill has run.
    std::vector<llm::SplicedPrompt> views;
    for (const Prompt &p : prompts)
        views.push_back(p.view());
    std::vector<int32_t> first;
    std::vector<float> logits;
    ASSERT_EQ(llm::run_prefill_batched(r.s, m.view, r.s.kv_batch, views, {1, 1, 1}, "test", 32u << 20, first, &logits),
              VELORA_OK);
    EXPECT_LT(max_rel_diff(logits, to_d(single_logits)), kFlashTol);

    // The step graph gets a context of its own after the prefill. It attends to the same batch
    // cache, so the rows the prefill wrote are its history.
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(r.s, 16u << 20));
    lm::StepBatchedIO io = llm::build_step_batched(r.s.graph_ctx, m.view, r.s.kv_batch, n_kv, 3, true, "test");
    ASSERT_NE(io.graph, nullptr);
    ASSERT_TRUE(velora::graph_exec::alloc_graph(r.s, io.graph, "test", 0));
    lm::StepBatchedState state;
    state.active = {1, 1, 1};
    state.tokens = first;
    // Each sequence continues at its own prompt length, not at the longest one: the first step
    // writes positions 7, 10 and 5.
    state.n_past = {7, 10, 5};
    // Each output starts with the prefill's token, as in the single runs, so that the budget of 6
    // counts the same tokens in both.
    std::vector<std::vector<int32_t>> batched(3);
    for (size_t i = 0; i < 3; ++i)
        batched[i] = {first[i]};
    ASSERT_EQ(lm::run_batched_step_loop(&r.s, r.s.sched, io, 3, n_kv, -1, budget, state, batched, nullptr, nullptr),
              VELORA_OK);
    EXPECT_EQ(batched, single);
}

// The graph builders' refusals open with the caller the family names for them: the prefill's
// graph caller when it sets one, and the batched prefill names its longest run of dense rows.
TEST(KitRefusals, BuildersNameTheirCaller) {
    TinyLm m(71);
    Prompt p = make_prompt(3, 6, 1, 2);
    Runner r(m.net.backend());
    // Never initialised, which is the state the first refusal is about.
    lm::KvCache empty;
    llm::PrefillOpts opts;
    // The run is called "fam run" but the refusal must open with this name, so the checks below
    // tell the two callers apart.
    opts.graph_caller = "fam decoder";
    llm::PrefillOutcome pre;
    velora_test::LogCapture log;
    EXPECT_EQ(llm::run_prefill(r.s, m.view, empty, p.view(), opts, "fam run", 16u << 20, pre), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam decoder: kv_cache not initialized"));

    lm::KvCache small = r.cache(m.net.backend(), 4);
    // Clearing the log between cases keeps a line from the earlier refusal from satisfying a later
    // check.
    log.clear();
    // A cache too short for the prompt is a lack of context memory, not a malformed model.
    EXPECT_EQ(llm::run_prefill(r.s, m.view, small, p.view(), opts, "fam run", 16u << 20, pre),
              VELORA_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam decoder: T_prompt=6 exceeds kv_cache.n_ctx=4"));
    small.free();

    ASSERT_EQ(r.s.prepare_batch_cache(m.net.backend(), 16, 1, {kHeadDim, kKvHeads, kLayers}, "test"), VELORA_OK);
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(r.s, 16u << 20));
    log.clear();
    // The prompt length 6 and the batch of 1 are valid; the 0 for the longest run of dense rows is
    // what gets the graph refused.
    const llm::BatchedPrefillGraph g =
        llm::build_prefill_batched(r.s.graph_ctx, m.view, r.s.kv_batch, 6, 0, 1, true, "fam prefill(batched)");
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(
        log.has(VELORA_LOG_ERROR, "fam prefill(batched): invalid arg (T_prompt_max=6, T_enc_max=0, n_batch=1)"));
}

TEST(KitTies, ArgmaxGoesToTheLowestIndex) {
    // The maximum 2.0 stands at indices 1, 3 and 4, so the answer must be 1.
    const std::vector<float> row = {0.5f, 2.0f, -1.0f, 2.0f, 2.0f};
    EXPECT_EQ(llm::argmax_lowest(row.data(), row.size()), 1);

    // A head of zeros ties every logit: each device argmax answers 0.
    TinyLm m(51, /*zero_head=*/true);
    Prompt p = make_prompt(9, 6, 1, 2);
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), 16);
    llm::PrefillOpts opts;
    llm::PrefillOutcome pre;
    ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);
    EXPECT_EQ(pre.first_token, 0);
    // The starting token is 5 and not the prefill's 0, so the 0 in the result can only come from
    // the step. With a budget of 2 exactly one step runs.
    std::vector<int32_t> tokens{5};
    llm::Stop stop;
    llm::GreedyConfig g = greedy(m.net.backend(), 2, 16, false);
    ASSERT_EQ(llm::run_greedy(r.s, m.view, c, g, tokens, stop), VELORA_OK);
    EXPECT_EQ(tokens, (std::vector<int32_t>{5, 0}));

    Runner rb(m.net.backend());
    ASSERT_EQ(rb.s.prepare_batch_cache(m.net.backend(), 16, 2, {kHeadDim, kKvHeads, kLayers}, "test"), VELORA_OK);
    std::vector<int32_t> first;
    ASSERT_EQ(
        llm::run_prefill_batched(rb.s, m.view, rb.s.kv_batch, {p.view(), p.view()}, {1, 1}, "test", 32u << 20, first),
        VELORA_OK);
    EXPECT_EQ(first, (std::vector<int32_t>{0, 0}));
    c.free();
}

int g_polls = 0;
// Returns true from the third call on. The argument is unused, so the count lives in a global that
// a test must reset before it starts.
bool abort_on_third(void *) { return ++g_polls >= 3; }

TEST(KitGreedy, AbortIsPolledAtEveryStep) {
    TinyLm m(61);
    Prompt p = make_prompt(2, 5, 0, 0);
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), 32);
    llm::PrefillOpts opts;
    llm::PrefillOutcome pre;
    ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);
    // The counter is reset and the callback installed after the prefill, so the count covers the
    // greedy loop alone.
    g_polls = 0;
    r.s.abort_callback = abort_on_third;
    std::vector<int32_t> tokens{pre.first_token};
    llm::Stop stop;
    // Neither the budget of 20 nor the 32 rows can end the run first: 5 prompt rows plus 19 steps
    // need just 24.
    EXPECT_EQ(llm::run_greedy(r.s, m.view, c, greedy(m.net.backend(), 20, 32, false), tokens, stop),
              VELORA_ERR_ABORTED);
    EXPECT_TRUE(r.s.aborted);
    EXPECT_EQ(g_polls, 3);
    // The first two polls let a step through and the third ends the loop before its step, leaving
    // the prefill's token plus two.
    EXPECT_EQ(tokens.size(), 3u); // two steps ran before the third poll
    c.free();
}

TEST(KitGreedy, StopsAndTheirStatuses) {
    TinyLm m(71);
    Prompt p = make_prompt(5, 4, 0, 0);
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), 16);
    llm::PrefillOpts opts;
    llm::PrefillOutcome pre;
    ASSERT_EQ(llm::run_prefill(r.s, m.view, c, p.view(), opts, "test", 16u << 20, pre), VELORA_OK);

    // A first token that is the end token runs no step.
    std::vector<int32_t> tokens{3};
    llm::GreedyConfig g = greedy(m.net.backend(), 10, 16, false);
    g.eos = 3;
    // Set to a different value beforehand, so the check below proves that run_greedy wrote the
    // stop reason.
    llm::Stop stop = llm::Stop::budget;
    llm::GreedyStats stats;
    ASSERT_EQ(llm::run_greedy(r.s, m.view, c, g, tokens, stop, &stats), VELORA_OK);
    EXPECT_EQ(stop, llm::Stop::end_token);
    EXPECT_EQ(stats.steps, 0);

    // The window ends decoding like the budget, with the truncation line.
    velora_test::LogCapture log;
    // The run above took no step, so the cache still holds just the 4 prompt positions and can
    // serve this second run.
    tokens = {pre.first_token};
    // The budget of 100 is out of reach: the 8 rows, which may not grow, leave four steps after
    // the prompt. With the prefill's token that makes at most 5 tokens.
    g = greedy(m.net.backend(), 100, 8, false);
    ASSERT_EQ(llm::run_greedy(r.s, m.view, c, g, tokens, stop), VELORA_OK);
    if (stop == llm::Stop::budget) {
        EXPECT_LE(tokens.size(), 5u); // positions 4 .. 7
        EXPECT_TRUE(log.contains("test run: output truncated at"));
    }
    // The flags add up on one session, so the order of the checks matters: repetition must still
    // be false after the budget stop and turns true with the last call.
    velora_session s;
    EXPECT_EQ(llm::stop_status(s, llm::Stop::end_token), VELORA_OK);
    EXPECT_FALSE(s.truncated);
    EXPECT_EQ(llm::stop_status(s, llm::Stop::budget), VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(s.truncated);
    EXPECT_FALSE(s.repetition);
    EXPECT_EQ(llm::stop_status(s, llm::Stop::repetition), VELORA_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(s.repetition);
    c.free();
}

TEST(KitShape, KvLengthsAndCacheReuse) {
    // Lengths go up in doublings of 1024 and are then cut to the second argument. 1025 gives 2048
    // and 2100 gives 4096, whereas 5000 would give 8192 and is cut to 6000. A limit of 0 gives 0.
    EXPECT_EQ(llm::kv_length_for(1, 65536), 1024);
    EXPECT_EQ(llm::kv_length_for(1024, 65536), 1024);
    EXPECT_EQ(llm::kv_length_for(1025, 65536), 2048);
    EXPECT_EQ(llm::kv_length_for(2100, 65536), 4096);
    EXPECT_EQ(llm::kv_length_for(5000, 6000), 6000);
    EXPECT_EQ(llm::kv_length_for(10, 0), 0);
    // A request of 0 means no request, so the second argument is taken; otherwise the smaller of
    // the two wins.
    EXPECT_EQ(llm::effective_context(0, 4096), 4096);
    EXPECT_EQ(llm::effective_context(1000, 4096), 1000);
    EXPECT_EQ(llm::effective_context(5000, 4096), 4096);
    EXPECT_EQ(llm::kv_element_type(1), GGML_TYPE_F32);
    EXPECT_EQ(llm::kv_element_type(0), GGML_TYPE_F16);
    EXPECT_EQ(llm::kv_element_type(2), GGML_TYPE_F16);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        // The session lives in an inner scope so that it is gone before the backend its caches
        // were allocated on is freed.
        llm::AudioLlmSession s;
        const llm::KvShape shape{kHeadDim, kKvHeads, kLayers};
        ASSERT_EQ(s.prepare_cache(cpu, 64, shape, "test"), VELORA_OK);
        EXPECT_EQ(s.kv.k->type, GGML_TYPE_F16);
        ggml_tensor *k = s.kv.k;
        // A made-up fill level, to show that a reused cache is handed back as empty.
        s.kv.n_past = 9;
        ASSERT_EQ(s.prepare_cache(cpu, 32, shape, "test"), VELORA_OK); // long enough: reused, never shrunk
        EXPECT_EQ(s.kv.k, k);
        EXPECT_EQ(s.kv.n_ctx, 64);
        EXPECT_EQ(s.kv.n_past, 0);
        // More rows than the 64 held force a new, longer cache.
        ASSERT_EQ(s.prepare_cache(cpu, 128, shape, "test"), VELORA_OK);
        EXPECT_EQ(s.kv.n_ctx, 128);
        ASSERT_EQ(s.prepare_batch_cache(cpu, 32, 3, shape, "test"), VELORA_OK);
        k = s.kv_batch.k;
        ASSERT_EQ(s.prepare_batch_cache(cpu, 32, 3, shape, "test"), VELORA_OK);
        EXPECT_EQ(s.kv_batch.k, k);
        // The same length with another number of sequences is not reused: the cache is rebuilt for
        // 2.
        ASSERT_EQ(s.prepare_batch_cache(cpu, 32, 2, shape, "test"), VELORA_OK);
        EXPECT_EQ(s.kv_batch.n_seq, 2);
        velora_test::LogCapture log;
        EXPECT_EQ(s.prepare_cache(cpu, 0, shape, "fam run"), VELORA_OK); // held cache covers 0
        // With the cache released there is nothing left to reuse, so the same request for 0 rows
        // now reaches the allocation and fails.
        s.kv.free();
        EXPECT_EQ(s.prepare_cache(cpu, 0, shape, "fam run"), VELORA_ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(log.contains("fam run: KV cache allocation failed (n_ctx=0, 2 kv-heads x 4 "
                                 "head-dim x 2 layers) — out of memory."));
        // A family's own line replaces the cache's.
        log.clear();
        // Turns a line into a callback that logs it. The inner lambda keeps only the pointer,
        // which is enough here because the lines are string literals.
        const auto own = [](const char *line) { return [line] { velora::log_msg(VELORA_LOG_ERROR, "%s", line); }; };
        EXPECT_EQ(s.prepare_cache(cpu, 0, shape, "fam run", own("fam run: own cache line")), VELORA_ERR_OUT_OF_MEMORY);
        // The batch cache is released first so that the call has to allocate and fail.
        s.kv_batch.free();
        EXPECT_EQ(s.prepare_batch_cache(cpu, 0, 2, shape, "fam run_batch", own("fam run_batch: own cache line")),
                  VELORA_ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam run: own cache line"));
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam run_batch: own cache line"));
        EXPECT_FALSE(log.contains("KV cache allocation failed"));
    }
    ggml_backend_free(cpu);
}

} // namespace

// Sum injection, the verification graph, the ring layout and the verification cache length.
namespace {

// Copies a whole tensor to the host. The buffer is sized in floats, so the tensor must be F32. For
// the embedding this gives 24 x 16 floats, with the row of token id starting at id x 16.
std::vector<float> host_rows(ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The prompt with every position's input the token embedding plus a dense row.
Prompt summed_prompt(uint32_t seed, int n_tokens) {
    Prompt p = make_prompt(seed, n_tokens, 0, n_tokens);
    p.rows_at = 0;
    return p;
}

// The same prompt and rows as view(), but with the flag that adds each row to its token's
// embedding instead of putting the row in its place.
llm::SplicedPrompt sum_view(const Prompt &p) {
    llm::SplicedPrompt v = p.view();
    v.sum_rows = true;
    return v;
}

// Like teacher_forced, but it takes a finished view, so a test can pass summed or interleaved rows
// that Prompt::view() does not set.
std::vector<float> prefill_all(TinyLm &m, const llm::SplicedPrompt &sp, bool flash) {
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), kCtx);
    llm::PrefillOpts opts;
    opts.flash = flash;
    opts.all_logits = true;
    llm::PrefillOutcome out;
    EXPECT_EQ(llm::run_prefill(r.s, m.view, c, sp, opts, "test", 16u << 20, out), VELORA_OK);
    c.free();
    return out.logits;
}

TEST_P(Kit, SumInjectionEqualsTheConcatenatedFormFedTheSums) {
    const bool flash = GetParam();
    TinyLm m(21);
    const Prompt p = summed_prompt(4, 10);
    // The concatenated form replaces each embedding by a dense row: give it embedding + row.
    const std::vector<float> embd = host_rows(m.view.token_embd);
    Prompt replaced = p;
    for (size_t i = 0; i < p.ids.size(); ++i)
        for (int h = 0; h < kHidden; ++h)
            replaced.rows[i * kHidden + h] += embd[static_cast<size_t>(p.ids[i]) * kHidden + h];
    const std::vector<float> want = prefill_all(m, replaced.view(), flash);
    const std::vector<float> got = prefill_all(m, sum_view(p), flash);
    // The tight tolerance also holds with flash, since both sides take the same attention path and
    // differ only in where the sum is formed.
    EXPECT_LT(max_rel_diff(got, to_d(want)), kExactTol);
    // The rows count: without them the logits differ.
    const std::vector<float> plain = prefill_all(m, Prompt{p.ids, {}, 0}.view(), flash);
    // A lower bound: if the rows were ignored in both forms, the comparison above would pass
    // without testing anything.
    EXPECT_GT(max_rel_diff(plain, to_d(want)), 1e-2);
}

// A verification pass of t tokens after a prefill of n equals the teacher-forced logits, whether each
// token's cache row follows the last one or the cache holds more rows than the graph attends to.
TEST_P(Kit, VerificationEqualsTeacherForcedLogits) {
    const bool flash = GetParam();
    const double tol = flash ? kFlashTol : kExactTol;
    TinyLm m(23);
    // The pass covers positions 7 to 10 and attends to 12 rows: more than the 11 in use, and fewer
    // than the 48 the cache holds.
    const int n = 7, t = 4, n_kv = 12;
    const Prompt full = summed_prompt(9, n + t);
    const std::vector<float> want = prefill_all(m, sum_view(full), flash);

    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), kCtx);
    // The head keeps the first 7 tokens with their 7 rows. Ids and rows must be cut together,
    // because in this form each token has one row.
    Prompt head = full;
    head.ids.resize(n);
    head.rows.resize(static_cast<size_t>(n) * kHidden);
    llm::PrefillOpts opts;
    opts.flash = flash;
    llm::PrefillOutcome pre;
    ASSERT_EQ(llm::run_prefill(r.s, m.view, c, sum_view(head), opts, "test", 16u << 20, pre), VELORA_OK);
    ASSERT_TRUE(velora::graph_exec::new_compute_ctx(r.s, 8u << 20));
    llm::VerifyGraph g = llm::build_verify(r.s.graph_ctx, m.view, c, t, n_kv, flash, "test verify");
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(velora::graph_exec::alloc_graph(r.s, g.graph, "test", 0));
    std::vector<int32_t> ids(full.ids.begin() + n, full.ids.end()), pos(t);
    std::vector<int64_t> rows(t);
    // One mask row of n_kv entries per verified token. Token k sees the cache up to its own
    // position 7 + k, so 8, 9, 10 and 11 rows are open; without this staircase a token would see
    // the ones after it.
    std::vector<float> mask(static_cast<size_t>(n_kv) * t, -INFINITY);
    for (int k = 0; k < t; ++k) {
        pos[static_cast<size_t>(k)] = n + k;
        rows[static_cast<size_t>(k)] = n + k;
        for (int j = 0; j <= n + k; ++j)
            mask[static_cast<size_t>(k) * n_kv + j] = 0.0f;
    }
    velora::graph_exec::set_input_i32(g.input_ids, ids);
    // The dense rows of the verified tokens alone, starting at float 7 x 16 = 112.
    velora::graph_exec::set_input_f32(g.audio, std::vector<float>(full.rows.begin() + n * kHidden, full.rows.end()));
    velora::graph_exec::set_input_i32(g.positions, pos);
    velora::graph_exec::set_input_i64(g.kv_idx, rows);
    velora::graph_exec::set_input_f16(g.mask, mask);
    ASSERT_EQ(velora::graph_exec::compute_graph(r.s, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits;
    velora::graph_exec::read_f32(g.logits, 0, int64_t{kVocab} * t, logits);
    std::vector<int32_t> arg(static_cast<size_t>(t));
    ggml_backend_tensor_get(g.argmax, arg.data(), 0, arg.size() * sizeof(int32_t));
    for (int k = 0; k < t; ++k) {
        const std::vector<float> got = row_of(logits, k);
        // Row k of the pass belongs to absolute position 7 + k, the row to compare with in the
        // full prefill.
        EXPECT_LT(max_rel_diff(got, to_d(row_of(want, n + k))), tol) << "position " << n + k;
        EXPECT_EQ(arg[static_cast<size_t>(k)], llm::argmax_lowest(got.data(), got.size()));
    }
    // Asking to attend past the cache is refused.
    EXPECT_EQ(llm::build_verify(r.s.graph_ctx, m.view, c, t, kCtx + 1, flash, "test verify").graph, nullptr);
    c.free();
}

// Steps over a ring of W rows equal steps over a long cache whose mask opens the last W positions.
TEST_P(Kit, RingLayoutEqualsASlidingWindowOverALongCache) {
    const bool flash = GetParam();
    const double tol = flash ? kFlashTol : kExactTol;
    TinyLm m(29);
    // Sixteen steps, at positions 4 to 19, go round a ring of 6 rows more than twice. The prompt
    // of 4 fits into the ring, so the prefill is the same for both layouts.
    const int W = 6, n = 4, last = 19;
    const Prompt p = summed_prompt(12, last + 1);
    std::vector<std::vector<float>> got[2];
    for (int ring = 0; ring < 2; ++ring) {
        Runner r(m.net.backend());
        lm::KvCache c = r.cache(m.net.backend(), ring ? W : kCtx);
        Prompt head = p;
        head.ids.resize(n);
        head.rows.resize(static_cast<size_t>(n) * kHidden);
        llm::PrefillOpts opts;
        opts.flash = flash;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(r.s, m.view, c, sum_view(head), opts, "test", 16u << 20, pre), VELORA_OK);
        // The graph attends to the whole cache: 6 rows for the ring, 48 for the long one.
        const int n_kv = c.n_ctx;
        ASSERT_TRUE(velora::graph_exec::new_compute_ctx(r.s, 8u << 20));
        // One graph serves every step of a run; only its inputs change. The last argument asks for
        // the dense-row input that is set below.
        llm::StepGraph g = llm::build_step(r.s.graph_ctx, m.view, c, n_kv, flash, "test step", true);
        ASSERT_NE(g.audio_row, nullptr);
        ASSERT_TRUE(velora::graph_exec::alloc_graph(r.s, g.graph, "test", 0));
        for (int pos = n; pos <= last; ++pos) {
            std::vector<ggml_fp16_t> mask;
            if (ring) {
                llm::fill_ring_mask(mask, n_kv, pos, W);
            } else {
                mask.assign(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
                // The window includes the position itself: position 10 opens rows 5 to 10, and
                // near the start the lower end is held at 0.
                for (int j = std::max(0, pos - W + 1); j <= pos; ++j)
                    mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
            }
            // The ring overwrites its oldest row. At position 10 the step writes row 4, and rows 0
            // to 5 then hold positions 6, 7, 8, 9, 10 and 5, the same six the long cache's mask
            // leaves open.
            const int64_t row = ring ? llm::ring_row(pos, n_kv) : pos;
            // Tokens come from the fixed prompt and not from the argmax, so a small difference at
            // one step cannot send the two runs down different sequences.
            velora::graph_exec::set_input_i32(g.token, {p.ids[static_cast<size_t>(pos)]});
            velora::graph_exec::set_input_f32(
                g.audio_row, std::vector<float>(p.rows.begin() + pos * kHidden, p.rows.begin() + (pos + 1) * kHidden));
            velora::graph_exec::set_input_i32(g.position, {pos});
            velora::graph_exec::set_input_i64(g.kv_row, {row});
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ASSERT_EQ(velora::graph_exec::compute_graph(r.s, g.graph), GGML_STATUS_SUCCESS);
            std::vector<float> lg;
            velora::graph_exec::read_f32(g.logits, 0, kVocab, lg);
            got[ring].push_back(lg);
        }
        c.free();
    }
    for (size_t i = 0; i < got[0].size(); ++i)
        EXPECT_LT(max_rel_diff(got[1][i], to_d(got[0][i])), tol) << "step " << i;
}

TEST(LlmRing, RowsMasksAndFilledLength) {
    struct Case {
        int32_t n_kv;
        int64_t position;
        int32_t window;
        std::vector<int> open; // rows open, ascending
        int64_t row;
        int32_t filled;
    };
    // The row written is the position modulo the ring length, and the filled length is the
    // position plus one up to that length: position 9 in 8 rows gives row 1 and 8 filled.
    const std::vector<Case> cases = {
        {8, 0, 8, {0}, 0, 1},
        {8, 3, 8, {0, 1, 2, 3}, 3, 4},
        {8, 9, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 8},    // wrapped: positions 2 .. 9
        {8, 9, 3, {0, 1, 7}, 1, 8},                   // positions 7, 8, 9
        {8, 20, 100, {0, 1, 2, 3, 4, 5, 6, 7}, 4, 8}, // a window wider than the ring is the ring
        {5, 2, 0, {2}, 2, 3},                         // at least the position itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "n_kv " << c.n_kv << " position " << c.position << " window " << c.window);
        std::vector<ggml_fp16_t> mask;
        llm::fill_ring_mask(mask, c.n_kv, c.position, c.window);
        ASSERT_EQ(mask.size(), static_cast<size_t>(c.n_kv));
        std::vector<int> open;
        // Walks the rows in order, so a window that wraps shows up ascending: positions 7, 8 and 9
        // sit in rows 7, 0 and 1 and read as 0, 1, 7.
        for (int j = 0; j < c.n_kv; ++j)
            if (ggml_fp16_to_fp32(mask[static_cast<size_t>(j)]) == 0.0f) open.push_back(j);
        EXPECT_EQ(open, c.open);
        EXPECT_EQ(llm::ring_row(c.position, c.n_kv), c.row);
        EXPECT_EQ(llm::ring_filled(c.position, c.n_kv), c.filled);
    }
}

// A verification pass writes rows up to cur + K for cur < N: the cache holds N + K rows.
TEST(LlmVerifyLength, HoldsTheLookaheadRows) {
    struct Case {
        int64_t positions;
        int32_t lookahead;
        int32_t floor;
        int32_t want;
    };
    // The length starts at the floor and doubles until it holds positions plus lookahead, with a
    // lookahead of at least 1. 2040 + 8 = 2048 still fits, 2041 + 8 = 2049 needs 4096, and 2048
    // with lookahead 0 counts as 2049. A floor of 0, or a need beyond 32 bits, gives 0.
    const std::vector<Case> cases = {
        {100, 1, 2048, 2048},  {2047, 1, 2048, 2048},          {2048, 1, 2048, 4096}, {2040, 8, 2048, 2048},
        {2041, 8, 2048, 4096}, {2047, 0, 2048, 2048},          {2048, 0, 2048, 4096}, {5000, 8, 2048, 8192},
        {10, 1, 0, 0},         {int64_t{1} << 31, 1, 2048, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.positions << " + " << c.lookahead);
        const int32_t n = llm::verify_kv_length(c.positions, c.lookahead, c.floor);
        EXPECT_EQ(n, c.want);
        // 0 stands for no usable length, so the bound is checked for real lengths only.
        if (n > 0) {
            EXPECT_GE(int64_t{n}, c.positions + std::max(c.lookahead, 1));
        }
    }
}

TEST(LlmDelayScale, EmbeddingAndFold) {
    const std::vector<float> inv = {1.0f, 0.1f, 0.01f};
    // The cosines come first, then the sines, then zeros up to the requested size. A delay of 0
    // gives three ones, three zeros and two of padding.
    const std::vector<float> zero = llm::delay_embedding(0, inv, 8);
    EXPECT_EQ(zero, (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
    const std::vector<float> six = llm::delay_embedding(6, inv, 6);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(six[i], static_cast<float>(std::cos(6.0 * inv[i])));
        EXPECT_FLOAT_EQ(six[3 + i], static_cast<float>(std::sin(6.0 * inv[i])));
    }
    const float norm[3] = {2.0f, 1.0f, 0.5f}, s[3] = {0.0f, -1.0f, 3.0f};
    float out[3];
    // Each result is norm x (1 + s): 2 x 1 = 2, 1 x 0 = 0 and 0.5 x 4 = 2. These values are exact
    // in binary, so plain equality works.
    llm::fold_ffn_scale(norm, s, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{2.0f, 0.0f, 2.0f}));
}

// Dense rows interleaved with ordinary tokens under a keep mask: each row replaces its placeholder's
// embedding exactly as the summed form given row - embedding there would, in one shot, in chunks that
// cut between the rows, and in the batched prefill.
TEST_P(Kit, KeepMaskInterleavedRowsReplaceTheirPlaceholders) {
    const bool flash = GetParam();
    TinyLm m(13);
    // The rows sit in runs of two, three and one with ordinary tokens between them, so a single
    // start offset could not describe them.
    const std::vector<int32_t> at = {1, 2, 5, 6, 7, 9};
    Prompt p = make_prompt(9, 11, 0, static_cast<int>(at.size()));
    llm::SplicedPrompt keep = p.view();
    keep.row_positions = at.data();
    keep.rows_at = 0;

    const std::vector<float> embd = host_rows(m.view.token_embd);
    Prompt summed = make_prompt(9, 11, 0, 11);
    // Both prompts must have the same ids, since the rows computed below subtract the embeddings
    // of exactly these tokens.
    summed.ids = p.ids;
    std::fill(summed.rows.begin(), summed.rows.end(), 0.0f);
    // At a placeholder the embedding plus (row - embedding) leaves the row. Elsewhere the row is
    // zero and the token's embedding passes unchanged.
    for (size_t r = 0; r < at.size(); ++r)
        for (int h = 0; h < kHidden; ++h)
            summed.rows[static_cast<size_t>(at[r]) * kHidden + h] =
                p.rows[r * kHidden + h] - embd[static_cast<size_t>(p.ids[static_cast<size_t>(at[r])]) * kHidden + h];
    const std::vector<float> want = prefill_all(m, sum_view(summed), flash);

    EXPECT_LT(max_rel_diff(prefill_all(m, keep, flash), to_d(want)), kExactTol);
    {
        // Chunks of 3 split the rows as positions 1 and 2, then 5, then 6 and 7, then 9, so each
        // chunk has to pick out its own share of the list.
        velora_test::ScopedEnv env("VELORA_PREFILL_CHUNK", "3");
        EXPECT_LT(max_rel_diff(prefill_all(m, keep, flash), to_d(want)), flash ? kFlashTol : kExactTol);
    }
    // A placeholder's own embedding is dropped: another id there changes nothing.
    Prompt other = p;
    // Position 5 is in the list, so its id is a placeholder. The modulo keeps the changed id
    // inside the vocabulary.
    other.ids[5] = (other.ids[5] + 1) % kVocab;
    llm::SplicedPrompt keep_other = other.view();
    keep_other.row_positions = at.data();
    EXPECT_LT(max_rel_diff(prefill_all(m, keep_other, flash), to_d(want)), kExactTol);
    // Rows out of order or outside the prompt are refused.
    const std::vector<int32_t> unordered = {1, 2, 6, 5, 7, 9};
    llm::SplicedPrompt bad = keep;
    bad.row_positions = unordered.data();
    Runner r(m.net.backend());
    lm::KvCache c = r.cache(m.net.backend(), kCtx);
    llm::PrefillOutcome out;
    velora_test::LogCapture log;
    EXPECT_EQ(llm::run_prefill(r.s, m.view, c, bad, llm::PrefillOpts{}, "test", 16u << 20, out), VELORA_ERR_GGUF_LOAD);
    c.free();

    // The reference runs below set flash themselves, so the soft-max variant would only repeat the
    // same comparison.
    if (!flash) return;
    // The batched prefill places each sequence's interleaved rows the same way.
    const std::vector<int32_t> at2 = {0, 3};
    Prompt p2 = make_prompt(10, 6, 0, 2);
    llm::SplicedPrompt keep2 = p2.view();
    keep2.row_positions = at2.data();
    std::vector<float> single;
    // The list copies the views, not the data, so the prompts and position lists above are still
    // what the runs read.
    for (const llm::SplicedPrompt &sp : {keep, keep2}) {
        Runner rs(m.net.backend());
        lm::KvCache cs = rs.cache(m.net.backend(), 24);
        llm::PrefillOpts opts;
        opts.flash = true;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(rs.s, m.view, cs, sp, opts, "test", 16u << 20, pre), VELORA_OK);
        single.insert(single.end(), pre.logits.begin(), pre.logits.end());
        cs.free();
    }
    Runner rb(m.net.backend());
    ASSERT_EQ(rb.s.prepare_batch_cache(m.net.backend(), 24, 2, {kHeadDim, kKvHeads, kLayers}, "test"), VELORA_OK);
    std::vector<int32_t> first;
    std::vector<float> logits;
    ASSERT_EQ(
        llm::run_prefill_batched(rb.s, m.view, rb.s.kv_batch, {keep, keep2}, {1, 1}, "test", 32u << 20, first, &logits),
        VELORA_OK);
    // Two rows of 24 logits, in the order the sequences were passed, which is the order the single
    // runs were appended in.
    EXPECT_LT(max_rel_diff(logits, to_d(single)), kFlashTol);
}

} // namespace
