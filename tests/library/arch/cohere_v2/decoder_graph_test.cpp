// The cohere_v2 decoder: cache shapes and re-initialisation, the prefill mask and the cache rows it
// writes, the static step's window, rows and mask, static steps equal to general steps, and several
// streams decoded together equal to each decoded alone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "arch/cohere_v2/decoder_graph.h"
#include "harness.h"
#include "support/tensor_io.h"

namespace {

using namespace cohere_v2_test;
using velora::cohere_v2::DecodeGraph;
using velora::cohere_v2::DecodeOptions;
using velora::cohere_v2::DecStream;
using velora::cohere_v2::KvCache;

std::vector<float> read_all(const ggml_tensor *t) { return velora_test::get_f32(t); }

// Each test gets its own bound weights and compute context. cache() makes a cache with a filled
// cross half, and step() runs one decoder graph over a list of streams and moves their positions
// on, so consecutive step() calls on the same list continue the same sequences.
struct CohereV2Decoder : ::testing::Test {
    void SetUp() override {
        // Static, so the fixture file is written once and each test of this suite binds the same
        // one.
        static const std::string path = write(CohereV2Fixture(CohereV2Profile::compact()));
        b = bind_weights(path, true);
        // A fatal failure here leaves SetUp and skips the test body, so a null b is not
        // dereferenced below.
        ASSERT_NE(b, nullptr);
        compute = std::make_unique<Compute>(*b);
    }
    // A cache of n_ctx positions whose cross half holds the projection of seeded memory.
    std::unique_ptr<KvCache> cache(int n_ctx, int n_enc, uint32_t seed, ggml_type type = GGML_TYPE_F32) {
        auto c = std::make_unique<KvCache>();
        EXPECT_TRUE(c->init(b->plan.primary, b->hp, n_ctx, n_enc, type));
        // This graph writes the projected memory into the cache made just above, so init has to
        // come first, and the run has to finish before a decoder step can read the cross half.
        // Equal arguments give equal caches, which the comparison tests below rely on.
        auto g = velora::cohere_v2::build_cross_kv_graph(compute->context(), b->w, b->hp, *c);
        const auto mem = mel_values(n_enc, b->hp.decoder_d_model, seed);
        EXPECT_TRUE(compute->run(
            g.graph, [&] { ggml_backend_tensor_set(g.enc_in, mem.data(), 0, mem.size() * sizeof(float)); }));
        return c;
    }
    // Runs one decoder graph; returns its logits. `inspect` sees the graph once its inputs are set
    // (the allocator may reuse input memory during the computation).
    std::vector<float> step(std::vector<DecStream> &streams, const std::vector<int32_t> &tokens, DecodeOptions opt,
                            const std::function<void(const DecodeGraph &)> &inspect = nullptr) {
        DecodeGraph g = velora::cohere_v2::build_decode_graph(compute->context(), b->w, b->hp, streams, opt);
        const bool ok = compute->run(g.graph, [&] {
            if (opt.static_step > 0)
                velora::cohere_v2::fill_static_step_inputs(g, b->hp, streams, tokens);
            else
                velora::cohere_v2::fill_decode_inputs(g, b->hp, streams, opt.n_tokens, tokens);
            // A fatal assertion inside inspect only leaves that lambda; the graph still runs
            // afterwards.
            if (inspect) inspect(g);
        });
        EXPECT_TRUE(ok);
        // The caller's streams are advanced, not copies. A static step feeds one token per stream
        // whatever n_tokens says; a general step feeds n_tokens to each stream. A prefill of 3
        // followed by one static step leaves n_past at 4.
        for (DecStream &s : streams)
            s.n_past += opt.static_step > 0 ? 1 : opt.n_tokens;
        return ok ? read_all(g.logits) : std::vector<float>();
    }
    std::unique_ptr<Bound> b;
    // Built from *b and declared after it, so it is destroyed first; keep the two in this order.
    std::unique_ptr<Compute> compute;
};

// Also used with n = 1 as the general single-token step after a prompt.
DecodeOptions prefill(int n) {
    DecodeOptions o;
    o.n_tokens = n;
    return o;
}

DecodeOptions static_step(int window) {
    DecodeOptions o;
    o.static_step = 1;
    o.kv_window = window;
    return o;
}

TEST_F(CohereV2Decoder, CacheShapesAndReinit) {
    KvCache c;
    ASSERT_TRUE(c.init(b->plan.primary, b->hp, 32, 7, GGML_TYPE_F16));
    EXPECT_EQ(c.self_k_cache->ne[0], 4);
    EXPECT_EQ(c.self_k_cache->ne[1], 32);
    EXPECT_EQ(c.self_k_cache->ne[2], 2);
    // Values are stored with the position as the first dimension, whereas keys have it second,
    // after the head width of 4. The row indices of a static step depend on this difference.
    EXPECT_EQ(c.self_v_cache->ne[0], 32);
    EXPECT_EQ(c.cross_k_cache->ne[1], 7);
    // Cross-attention has 4 key heads, one for each query head; the self-attention cache above has
    // only 2.
    EXPECT_EQ(c.cross_k_cache->ne[2], 4);
    EXPECT_EQ(c.cross_v_cache->ne[0], 7);
    EXPECT_EQ(c.cross_v_cache->ne[3], 2);
    // (2 x 4 x 32 x 2 + 2 x 4 x 7 x 4) x 2 layers of F16.
    EXPECT_GE(ggml_backend_buffer_get_size(c.buffer), static_cast<size_t>((512 + 224) * 2 * 2));
    // A second init on a live cache, with context, memory length and type all changed, must
    // replace the old shapes.
    ASSERT_TRUE(c.init(b->plan.primary, b->hp, 16, 3, GGML_TYPE_F32));
    EXPECT_EQ(c.n_ctx, 16);
    EXPECT_EQ(c.n_enc, 3);
    EXPECT_EQ(c.type, GGML_TYPE_F32);
    EXPECT_EQ(c.self_k_cache->ne[1], 16);
    c.free();
    EXPECT_EQ(c.buffer, nullptr);
    c.free(); // safe on an empty cache
}

TEST_F(CohereV2Decoder, PrefillMaskAndCacheRows) {
    auto c0 = cache(16, 5, 1), c1 = cache(16, 6, 2);
    std::vector<DecStream> streams = {{c0.get(), 0}, {c1.get(), 0}};
    // Tokens are laid out stream after stream: the first four belong to c0, the last four to c1.
    const std::vector<int32_t> prompt = {2, 3, 5, 12, 2, 3, 5, 12};
    step(streams, prompt, prefill(4), [](const DecodeGraph &g) {
        ASSERT_NE(g.causal_mask, nullptr);
        ASSERT_EQ(g.causal_mask->ne[0], 4);
        ASSERT_EQ(g.causal_mask->ne[1], 4);
        // One 4 x 4 mask serves both streams. Row i is the querying position: row 1 leaves columns
        // 0 and 1 open and sets 2 and 3 to infinity.
        const auto mask = read_all(g.causal_mask);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(std::isinf(mask[static_cast<size_t>(i * 4 + j)]), j > i) << i << "," << j;
        EXPECT_EQ(g.next_tokens->ne[0], 8);
    });
    for (const KvCache *c : {c0.get(), c1.get()}) {
        // The index pos * 4 + d stays within the first head of the first layer. Positions 4 to 15
        // must still read as zero, so the check also depends on a new cache being cleared.
        const auto k = read_all(c->self_k_cache); // [4, 16, 2, 2]
        for (int pos = 0; pos < 16; ++pos) {
            bool written = false;
            for (int d = 0; d < 4; ++d)
                written = written || k[static_cast<size_t>(pos * 4 + d)] != 0.0f;
            EXPECT_EQ(written, pos < 4) << "position " << pos;
        }
    }
    // A single new token may look at itself and everything before it, so no mask is needed.
    step(streams, {7, 7}, prefill(1), [](const DecodeGraph &g) { EXPECT_EQ(g.causal_mask, nullptr); });
}

TEST_F(CohereV2Decoder, StaticStepWindowRowsAndMask) {
    auto c = cache(448, 5, 1);
    // Starts at position 10 without a prefill: only the graph's inputs are checked here, not its
    // logits.
    std::vector<DecStream> streams = {{c.get(), 10}};
    step(streams, {12}, static_step(64), [](const DecodeGraph &g) {
        ASSERT_EQ(g.step_masks.size(), 1u);
        EXPECT_EQ(g.step_masks[0]->ne[0], 64);
        const auto mask = read_all(g.step_masks[0]);
        // Columns 0 to 9 are the past and 10 is the new token itself; 11 to 63 are unwritten and
        // must be masked.
        for (int j = 0; j < 64; ++j)
            EXPECT_EQ(std::isinf(mask[static_cast<size_t>(j)]), j > 10) << j;
        int64_t row = 0;
        ggml_backend_tensor_get(g.k_rows[0], &row, 0, sizeof row);
        EXPECT_EQ(row, 10);
        // Eight entries: 4 values in each of 2 heads. With the position first, neighbouring values
        // lie a whole context apart, so the indices run 10, 10 + 448 = 458, 10 + 896 = 906.
        std::vector<int64_t> idx(8);
        ggml_backend_tensor_get(g.v_rows[0], idx.data(), 0, idx.size() * sizeof(int64_t));
        EXPECT_EQ(idx[0], 10);
        EXPECT_EQ(idx[1], 458);
        EXPECT_EQ(idx[2], 906);
    });
    // A window of 0 and one that would pass the context both come out as the full context.
    EXPECT_EQ(velora::cohere_v2::step_window(448, 0), 448);
    EXPECT_EQ(velora::cohere_v2::step_window(448, 1000), 448);
}

TEST_F(CohereV2Decoder, StaticStepsEqualGeneralSteps) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        auto a = cache(32, 5, 1, type), s = cache(32, 5, 1, type);
        std::vector<DecStream> general = {{a.get(), 0}}, fixed = {{s.get(), 0}};
        const std::vector<int32_t> prompt = {2, 3, 5};
        step(general, prompt, prefill(3));
        // Both sides take the same general prefill, so a difference can only come from the steps
        // that follow.
        step(fixed, prompt, prefill(3));
        for (int32_t t : {12, 20, 33, 15}) {
            const auto lg = step(general, {t}, prefill(1));
            // The prompt and four steps fill 7 positions, well inside the window of 16.
            const auto ls = step(fixed, {t}, static_step(16));
            EXPECT_LT(max_abs_diff(lg, ls), type == GGML_TYPE_F32 ? 1e-4 : 2e-3) << "token " << t;
        }
    }
}

TEST_F(CohereV2Decoder, StreamsTogetherEqualStreamsAlone) {
    const std::vector<int32_t> prompt = {2, 3, 6};
    // steps[k][s] is the token stream s is fed at step k.
    const std::vector<std::vector<int32_t>> steps = {{12, 13, 14}, {20, 21, 22}};
    std::vector<std::vector<float>> alone;
    for (int s = 0; s < 3; ++s) {
        // Memory lengths of 4, 5 and 6 make the streams differ in their cross-attention as well as
        // in their tokens.
        auto c = cache(24, 4 + s, static_cast<uint32_t>(10 + s));
        std::vector<DecStream> one = {{c.get(), 0}};
        std::vector<float> all = step(one, prompt, prefill(3));
        for (const auto &t : steps) {
            const auto l = step(one, {t[static_cast<size_t>(s)]}, prefill(1));
            all.insert(all.end(), l.begin(), l.end());
        }
        alone.push_back(all);
    }
    // Caches are made anew for each mode, since the steps write into them.
    for (bool fixed : {false, true}) {
        std::vector<std::unique_ptr<KvCache>> caches;
        std::vector<DecStream> streams;
        for (int s = 0; s < 3; ++s) {
            caches.push_back(cache(24, 4 + s, static_cast<uint32_t>(10 + s)));
            // The stream keeps a plain pointer; it stays valid when the vector grows, because only
            // the owning pointers move.
            streams.push_back({caches.back().get(), 0});
        }
        std::vector<int32_t> three;
        for (int s = 0; s < 3; ++s)
            three.insert(three.end(), prompt.begin(), prompt.end());
        const auto pre = step(streams, three, prefill(3));
        std::vector<std::vector<float>> together(3);
        const size_t V = static_cast<size_t>(b->hp.decoder_vocab_size);
        // Prompt logits come stream after stream, 3 positions of V floats each: stream 1 takes
        // floats 3V up to 6V. The later steps give one position per stream, so there the stride is
        // V.
        for (size_t s = 0; s < 3; ++s)
            together[s].assign(pre.begin() + static_cast<std::ptrdiff_t>(s * 3 * V),
                               pre.begin() + static_cast<std::ptrdiff_t>((s + 1) * 3 * V));
        for (const auto &t : steps) {
            const auto l = fixed ? step(streams, t, static_step(0)) : step(streams, t, prefill(1));
            for (size_t s = 0; s < 3; ++s)
                together[s].insert(together[s].end(), l.begin() + static_cast<std::ptrdiff_t>(s * V),
                                   l.begin() + static_cast<std::ptrdiff_t>((s + 1) * V));
        }
        for (size_t s = 0; s < 3; ++s)
            EXPECT_LT(max_abs_diff(together[s], alone[s]), 1e-4) << "stream " << s << " static " << fixed;
    }
}

} // namespace
