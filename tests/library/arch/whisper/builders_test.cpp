// Arguments the whisper graph builders and cache helpers refuse, and the inputs they create.
#include <gtest/gtest.h>

#include "arch/whisper/graphs.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "ggml-cpu.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora::decode::EncDecKvCache;
using velora_test::LogCapture;
using velora_test::WhisperFixture;
using velora_test::WhisperProfile;
using namespace whisper_test;

// Writes the compact fixture to a temporary file and loads it back as a model. The checks are
// non-fatal because a constructor cannot use the ASSERT macros. Members are destroyed in reverse
// order, so the model goes first and the directory holding its file last.
struct Loaded {
    Loaded() : fx(WhisperProfile::compact()) {
        EXPECT_TRUE(fx.write_gguf(dir.file("m.gguf")));
        EXPECT_EQ(load(dir.file("m.gguf"), model), VELORA_OK);
    }
    velora_test::TempDir dir;
    WhisperFixture fx;
    LoadedModel model;
};

// The static is built on the first call, so the tests that use it share one load, and the returned
// reference stays valid until the program ends.
const velora::whisper::WhisperModel &compact_model() {
    static Loaded l;
    return l.model.whisper();
}

TEST(WhisperBuilders, EncoderRefusesBadFrameCounts) {
    const auto &m = compact_model();
    Compute c(m);
    LogCapture log;
    // 100 frames halve to T_enc=50, exactly the model's limit, so this largest window must still
    // be accepted. It also shows that the refusals below come from the frame count and not from
    // the context or the weights.
    EXPECT_NE(velora::whisper::build_encoder_graph(c.context(), m.weights, m.hparams, 100, false).graph, nullptr);
    const struct {
        int frames;
        const char *line;
    } cases[] = {
        {101, "whisper encoder: n_mel_frames=101 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {102, "whisper encoder: T_enc=51 exceeds max_source_positions=50"},
    };
    // Each case trips a different check. 101 would pass the length limit under integer division
    // (101 / 2 = 50) and is refused only for being odd; 102 is even but gives 51 encoder frames,
    // one over the limit.
    for (const auto &k : cases) {
        const auto g = velora::whisper::build_encoder_graph(c.context(), m.weights, m.hparams, k.frames, false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(g.output, nullptr);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, k.line)) << k.line;
    }
    // Zero is even and below the limit, so neither check above covers it; it has to be refused as
    // an argument, like the null context on the next line.
    EXPECT_EQ(velora::whisper::build_encoder_graph(c.context(), m.weights, m.hparams, 0, false).graph, nullptr);
    EXPECT_EQ(velora::whisper::build_encoder_graph(nullptr, m.weights, m.hparams, 100, false).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper encoder: invalid arg (ctx="));
    // Unbound weights are refused rather than dereferenced.
    EXPECT_EQ(
        velora::whisper::build_encoder_graph(c.context(), velora::whisper::WhisperWeights{}, m.hparams, 100, false)
            .graph,
        nullptr);
}

// The encoder kit's options: the name its refusals open with and the position rule.
TEST(WhisperBuilders, EncoderKitOptions) {
    const auto &m = compact_model();
    Compute c(m);
    LogCapture log;
    namespace enc = velora::whisper_encoder;
    enc::EncoderGraphOptions full;
    // The name replaces "whisper encoder" at the start of the logged refusal, which is what the
    // message check below relies on.
    full.log_name = "scratch encoder";
    // Under this rule T_enc must equal max_source_positions: 100 frames give 50 and pass, 98 give
    // 49 and are refused. The last call repeats the 98 frames with default options and succeeds,
    // so the rule alone causes the refusal.
    full.positions = enc::PositionRule::table_full;
    EXPECT_NE(enc::build_encoder(c.context(), m.weights, m.hparams.encoder, 100, false, full).graph, nullptr);
    EXPECT_EQ(enc::build_encoder(c.context(), m.weights, m.hparams.encoder, 98, false, full).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "scratch encoder: T_enc=49 must fill max_source_positions=50"));
    EXPECT_NE(enc::build_encoder(c.context(), m.weights, m.hparams.encoder, 98, false).graph, nullptr);
}

TEST(WhisperBuilders, PrefillMaskAndLimits) {
    const auto &m = compact_model();
    Compute c(m);
    LogCapture log;
    // A single token has no later position to hide, so no causal mask input is created. Callers
    // have to test the pointer before filling it.
    const auto one = velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, 1, 50, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_EQ(one.output->ne[0], 51865);
    // One entry for each of the compact model's two decoder layers.
    EXPECT_EQ(one.block_outputs.size(), 2u);
    // 64 tokens equal max_target_positions, so the upper bound is inclusive; 65 below is the first
    // refused length.
    const auto full = velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, 64, 50, true);
    ASSERT_NE(full.graph, nullptr);
    ASSERT_NE(full.causal_mask, nullptr);
    EXPECT_EQ(full.causal_mask->ne[0], 64);
    EXPECT_EQ(velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, 65, 50, true).graph,
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper decoder: seq_len=65 exceeds max_target_positions=64"));
    EXPECT_EQ(velora::whisper::build_decoder_prefill_graph(c.context(), m.weights, m.hparams, 0, 50, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains("whisper decoder: invalid arg"));
}

TEST(WhisperBuilders, CachedGraphsCheckTheCache) {
    const auto &m = compact_model();
    // Width and layer count of the compact model; the cache has to be shaped for the weights it is
    // used with.
    const int D = 64, L = 2;
    Compute c(m);
    LogCapture log;
    EncDecKvCache kv;
    // A graph over an empty cache is refused, not built over NULL tensors.
    EXPECT_EQ(velora::whisper::build_step_graph(c.context(), m.weights, m.hparams, kv, 8, 50, true).graph, nullptr);
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, c.primary(), 64, 256, D, L, GGML_TYPE_F16, "whisper"));
    // The single-sequence cache may hold more cross rows than were asked for: 50 frames become 256
    // rows and 1500 become 1536 in other tests here. 256 is already such a size and stays as it
    // is, which makes the case without a mask possible.
    EXPECT_EQ(kv.n_cross_rows, 256);
    // Cross rows equal to T_enc: no cross mask.
    const auto exact =
        velora::whisper::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, 1, 0, 256, 1, false, true);
    ASSERT_NE(exact.graph, nullptr);
    EXPECT_EQ(exact.cross_mask, nullptr);
    EXPECT_EQ(exact.causal_mask, nullptr); // one token, span equal to n_kv
    // The position input is looked up by its tensor name, so renaming it in the builder breaks
    // this check and the code that fills it the same way.
    ASSERT_NE(ggml_graph_get_tensor(exact.graph, "dec.pos_ids"), nullptr);
    // 100 encoder frames leave 156 of the 256 cross rows unused, so a mask is needed, and it spans
    // all the cache rows rather than the 100 in use. The span of 64 equals n_ctx, the largest one
    // accepted.
    const auto fewer = velora::whisper::build_step_graph(c.context(), m.weights, m.hparams, kv, 64, 100, true);
    ASSERT_NE(fewer.graph, nullptr);
    ASSERT_NE(fewer.cross_mask, nullptr);
    EXPECT_EQ(fewer.cross_mask->ne[0], 256);
    // The element types are part of the contract with the caller, who must write half floats into
    // the self mask and 64-bit integers into the row index.
    EXPECT_EQ(fewer.self_mask->type, GGML_TYPE_F16);
    EXPECT_EQ(fewer.kv_idx->type, GGML_TYPE_I64);

    EXPECT_EQ(velora::whisper::build_step_graph(c.context(), m.weights, m.hparams, kv, 65, 50, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper step: max_n_kv=65 exceeds kv_cache.n_ctx=64"));
    EXPECT_EQ(velora::whisper::build_step_graph(c.context(), m.weights, m.hparams, kv, 0, 50, true).graph, nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper step: invalid arg (max_n_kv=0, T_enc=50)"));
    // Two tokens after 63 cached ones need 65 rows, one more than the cache has. Neither number
    // exceeds the limit alone, so the check must use their sum.
    EXPECT_EQ(
        velora::whisper::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, 2, 63, 50, 1, false, true).graph,
        nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper decoder_kv: n_kv=65 exceeds n_ctx=64"));
    // More encoder frames than cross rows would write past the cache.
    EXPECT_EQ(
        velora::whisper::build_decoder_graph_kv(c.context(), m.weights, m.hparams, kv, 1, 0, 257, 1, false, true).graph,
        nullptr);
    // The encoder output holds 300 frames, more than the 256 cross rows. The same tensor is
    // refused for 300 frames and accepted for 256, so the frame count passed in is what has to fit
    // the cache.
    velora::decode::EncoderOutput enc;
    ASSERT_TRUE(velora::decode::enc_out_init(enc, c.primary(), D, 300, "whisper"));
    EXPECT_EQ(velora::whisper::build_cross_kv_graph(c.context(), m.weights, m.hparams, kv, enc.tensor, 300).graph,
              nullptr);
    // 50 frames would fit, which leaves the null encoder tensor as the reason for the refusal.
    EXPECT_EQ(velora::whisper::build_cross_kv_graph(c.context(), m.weights, m.hparams, kv, nullptr, 50).graph, nullptr);
    EXPECT_TRUE(log.contains("whisper cross_kv: invalid arg (ctx="));
    const auto cross = velora::whisper::build_cross_kv_graph(c.context(), m.weights, m.hparams, kv, enc.tensor, 256);
    ASSERT_NE(cross.graph, nullptr);
    EXPECT_EQ(cross.encoder_out->ne[1], 256);
}

TEST(WhisperBuilders, BatchedGraphsNeedFlashAndAFittingCache) {
    const auto &m = compact_model();
    Compute c(m);
    LogCapture log;
    EncDecKvCache kv;
    // Room for 64 positions, 50 encoder frames and 3 sequences, at width 64 with 2 layers.
    ASSERT_TRUE(velora::decode::kv_cache_init_batched(kv, c.primary(), 64, 50, 64, 2, 3, GGML_TYPE_F32, "whisper"));
    EXPECT_EQ(kv.n_seq, 3);
    // Unlike the single-sequence cache, the batched one keeps exactly the 50 rows requested. Its
    // size follows directly: 64 * 2 * 50 * 3 = 19200 elements in cross_v.
    EXPECT_EQ(kv.n_cross_rows, 50);
    EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k_b");
    EXPECT_EQ(ggml_nelements(kv.cross_v), 64 * 2 * 50 * 3);
    // This call and the next accepted one differ only in the last argument, so the missing flash
    // path alone causes the refusal.
    EXPECT_EQ(velora::whisper::build_step_graph_batched(c.context(), m.weights, m.hparams, kv, 8, 50, 3, false).graph,
              nullptr);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper step(batched): requires flash path"));
    EXPECT_NE(velora::whisper::build_step_graph_batched(c.context(), m.weights, m.hparams, kv, 8, 50, 3, true).graph,
              nullptr);
    // Four streams do not fit a cache made for three.
    EXPECT_EQ(velora::whisper::build_step_graph_batched(c.context(), m.weights, m.hparams, kv, 8, 50, 4, true).graph,
              nullptr);
    // 51 frames are one more than the cross rows, and zero frames are refused too; 50 then fills
    // the cache exactly.
    EXPECT_EQ(velora::whisper::build_cross_kv_graph_batched(c.context(), m.weights, m.hparams, kv, 51, 3).graph,
              nullptr);
    EXPECT_EQ(velora::whisper::build_cross_kv_graph_batched(c.context(), m.weights, m.hparams, kv, 0, 3).graph,
              nullptr);
    const auto cross = velora::whisper::build_cross_kv_graph_batched(c.context(), m.weights, m.hparams, kv, 50, 3);
    ASSERT_NE(cross.graph, nullptr);
    // The streams lie along the third dimension, so one input tensor carries the encoder output of
    // all three.
    EXPECT_EQ(cross.encoder_out->ne[2], 3);
}

TEST(WhisperCache, SizesTypesAndReplacement) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    LogCapture log;
    {
        EncDecKvCache kv;
        // 1500 frames are stored in 1536 rows. n_cross keeps the requested count while
        // n_cross_rows gives the allocated one, and cross_k is sized by the latter: 16 * 2 * 1536
        // = 49152 elements.
        ASSERT_TRUE(velora::decode::kv_cache_init(kv, cpu, 448, 1500, 16, 2, GGML_TYPE_F16, "whisper"));
        EXPECT_EQ(kv.n_cross_rows, 1536);
        EXPECT_EQ(kv.n_cross, 1500);
        EXPECT_EQ(ggml_nelements(kv.cross_k), 16 * 2 * 1536);
        EXPECT_EQ(ggml_nelements(kv.self_v), 16 * 2 * 448);
        EXPECT_STREQ(ggml_get_name(kv.cross_v), "kv_cross_v");
        // Freeing resets the counts as well as the pointers, and the same object is then passed to
        // the init calls below.
        kv.free();
        EXPECT_EQ(kv.ctx, nullptr);
        EXPECT_EQ(kv.n_cross_rows, 0);
        EXPECT_FALSE(velora::decode::kv_cache_init(kv, cpu, 448, 1500, 16, 2, GGML_TYPE_Q8_0, "whisper"));
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
        EXPECT_FALSE(velora::decode::kv_cache_init_batched(kv, cpu, 448, 1500, 16, 2, 2, GGML_TYPE_BF16, "whisper"));
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=30"));
        // The type is supported here, so the zero context length is what gets refused. The null
        // buffer shows that a refused init leaves no storage behind.
        EXPECT_FALSE(velora::decode::kv_cache_init(kv, cpu, 0, 1500, 16, 2, GGML_TYPE_F32, "whisper"));
        EXPECT_EQ(kv.buffer, nullptr);
    }
    velora::decode::EncoderOutput enc;
    ASSERT_TRUE(velora::decode::enc_out_init(enc, cpu, 16, 10, "whisper"));
    // A second init without a free in between replaces the first tensor, so the frame count and
    // the shape both move from 10 to 20.
    ASSERT_TRUE(velora::decode::enc_out_init(enc, cpu, 16, 20, "whisper"));
    EXPECT_EQ(enc.n_frames, 20);
    EXPECT_EQ(enc.tensor->ne[1], 20);
    EXPECT_STREQ(ggml_get_name(enc.tensor), "enc_out");
    // A failed init also drops the tensor that was there before, so after a refusal the caller
    // must not expect the 20-frame output to survive.
    EXPECT_FALSE(velora::decode::enc_out_init(enc, cpu, 0, 20, "whisper"));
    EXPECT_EQ(enc.tensor, nullptr);
    enc.free();
    // The backend is released last, after the cache's block has closed and the encoder output has
    // been freed, because their storage was allocated from it.
    ggml_backend_free(cpu);
}

} // namespace
