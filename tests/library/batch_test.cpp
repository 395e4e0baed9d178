// Batch helpers: padded packing, padding masks on a tiny graph, the sliced and serial batch drivers,
// and the batched encoder-decoder step loop over a tiny greedy decoder graph.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "batch.h"
#include "common/decode/lockstep.h"
#include "ggml-cpu.h"
#include "sched_graph.h"
#include "support/log_capture.h"

namespace {

// ---- packing ----------------------------------------------------------------------------------

struct PackCase {
    const char *name;
    std::vector<std::vector<float>> items;
    std::vector<int32_t> lengths;
    int32_t channels;
    int32_t padded;
    std::vector<float> want;
};

void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

class Pack : public ::testing::TestWithParam<PackCase> {};

TEST_P(Pack, Layout) {
    const PackCase &c = GetParam();
    std::vector<float> out = {42.0f};
    velora::pack_pad_channel_major(out, c.items, c.lengths, c.channels, c.padded);
    EXPECT_EQ(out, c.want);
}

const PackCase k_pack_cases[] = {
    {"two_items_two_channels",
     {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}},
     {2, 3},
     2,
     3,
     {1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}},
    {"rows_longer_than_the_padding_are_cut", {{1, 2, 3, 4, 5, 6}}, {3}, 2, 2, {1, 2, 4, 5}},
    {"rows_the_item_lacks_stay_zero", {{1, 2, 3}}, {2}, 2, 2, {1, 2, 0, 0}},
    {"missing_length_counts_as_empty", {{1, 2}, {3, 4}}, {1}, 1, 2, {1, 0, 0, 0}},
    {"no_items", {}, {}, 2, 4, {}},
    {"no_channels", {{1, 2}}, {2}, 0, 4, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, Pack, ::testing::ValuesIn(k_pack_cases),
                         [](const ::testing::TestParamInfo<PackCase> &info) { return std::string(info.param.name); });

// ---- masks on a tiny graph ----------------------------------------------------------------------

class CpuGraph : public ::testing::Test {
  public:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        ctx = ggml_init({ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true});
    }
    void TearDown() override {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }
    void allocate() { buf = ggml_backend_alloc_ctx_tensors(ctx, cpu); }
    std::vector<float> compute(ggml_tensor *out) {
        ggml_cgraph *gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(out)));
        ggml_backend_tensor_get(out, v.data(), 0, ggml_nbytes(out));
        return v;
    }

    ggml_backend_t cpu = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
};

using Masks = CpuGraph;

TEST_F(Masks, KeypadMaskHidesPaddedKeysFromSoftmax) {
    ggml_tensor *scores = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, 1.0f, 0.0f);
    allocate();
    const std::vector<float> zeros(8, 0.0f);
    ggml_backend_tensor_set(scores, zeros.data(), 0, ggml_nbytes(scores));
    ASSERT_TRUE(velora::fill_keypad_mask(mask, {2, 4}, 4, 2));

    std::vector<float> raw(8);
    ggml_backend_tensor_get(mask, raw.data(), 0, ggml_nbytes(mask));
    EXPECT_EQ(raw, (std::vector<float>{0, 0, -1e30f, -1e30f, 0, 0, 0, 0}));
    const std::vector<float> p = compute(probs);
    const std::vector<float> want = {0.5f, 0.5f, 0, 0, 0.25f, 0.25f, 0.25f, 0.25f};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(p[i], want[i], 1e-6f) << i;
}

TEST_F(Masks, ValidFrameMaskZeroesPaddedFrames) {
    ggml_tensor *frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    ggml_tensor *kept = ggml_mul(ctx, frames, mask);
    allocate();
    const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ggml_backend_tensor_set(frames, values.data(), 0, ggml_nbytes(frames));
    ASSERT_TRUE(velora::fill_valid_frame_mask(mask, {3, 1, 7}, 3, 3)); // a length past the row counts as full
    EXPECT_EQ(compute(kept), (std::vector<float>{1, 2, 3, 4, 0, 0, 7, 8, 9}));
}

TEST_F(Masks, TensorsThatCannotTakeTheMaskAreLeftAlone) {
    ggml_tensor *small = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 1);
    ggml_tensor *half = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    ggml_tensor *unallocated = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    allocate();
    ggml_context *other = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor *no_buffer = ggml_new_tensor_2d(other, GGML_TYPE_F32, 4, 2);
    velora_test::LogCapture log;
    EXPECT_FALSE(velora::fill_keypad_mask(small, {2, 4}, 4, 2));
    EXPECT_FALSE(velora::fill_valid_frame_mask(half, {2, 4}, 4, 2));
    EXPECT_FALSE(velora::fill_keypad_mask(no_buffer, {2, 4}, 4, 2));
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 3u);
    EXPECT_TRUE(velora::fill_keypad_mask(nullptr, {2, 4}, 4, 2));
    EXPECT_TRUE(velora::fill_keypad_mask(unallocated, {}, 4, 2));
    ggml_free(other);
}

// ---- batch drivers ------------------------------------------------------------------------------

TEST(DecodeBatchSlices, SlicesSharesAndStatuses) {
    velora_session s;
    s.decode_us = 40;
    s.result_sets.resize(1); // the family's business to clear
    const std::vector<float> encoded = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<const float *> seen;
    const velora_status st =
        velora::decode_batch_slices(&s, 3, encoded.data(), 3, 1000, 100, [&](int32_t i, const float *slice) {
            EXPECT_TRUE(s.result.full_text.empty()); // cleared before every utterance
            seen.push_back(slice);
            s.result.full_text = "utt" + std::to_string(i);
            s.result.result_valid = true;
            return i == 1 ? VELORA_ERR_OUTPUT_TRUNCATED : VELORA_OK;
        });
    EXPECT_EQ(st, VELORA_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(*seen[2], 6.0f);
    ASSERT_EQ(s.result_sets.size(), 4u);
    EXPECT_EQ(s.result_sets[2].full_text, "utt1");
    EXPECT_EQ(s.result_sets[2].status, VELORA_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s.result_sets[3].encode_us, 333);
    EXPECT_EQ(s.result_sets[3].frontend_us, 33);
    EXPECT_EQ(s.result_sets[3].decode_us, 40);
    EXPECT_EQ(s.result.full_text, "utt2"); // the current result is the last utterance's

    std::vector<const float *> without_base;
    EXPECT_EQ(velora::decode_batch_slices(&s, 2, nullptr, 3, 0, 0,
                                          [&](int32_t, const float *slice) {
                                              without_base.push_back(slice);
                                              return VELORA_OK;
                                          }),
              VELORA_OK);
    EXPECT_EQ(without_base, (std::vector<const float *>{nullptr, nullptr}));
}

TEST(DecodeBatchSlices, AbortKeepsTheUtterancesDone) {
    velora_session s;
    int polls = 0;
    s.abort_callback = [](void *u) { return ++*static_cast<int *>(u) == 2; };
    s.abort_user_data = &polls;
    int calls = 0;
    EXPECT_EQ(velora::decode_batch_slices(&s, 3, nullptr, 0, 0, 0,
                                          [&](int32_t, const float *) {
                                              ++calls;
                                              return VELORA_OK;
                                          }),
              VELORA_ERR_ABORTED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.result_sets.size(), 1u);
    EXPECT_TRUE(s.aborted);
}

struct SerialItem {
    bool present;
    velora_status status;
    bool valid; // the family set the result-valid flag
};

TEST(RunBatchSerial, OneResultSetPerItem) {
    velora_session s;
    const std::vector<float> audio(32, 0.0f);
    const std::vector<SerialItem> items = {
        {true, VELORA_OK, true},
        {false, VELORA_OK, true},                   // empty item: status 1, fn not called
        {true, VELORA_ERR_OUTPUT_REPETITION, true}, // partial result kept
        {true, VELORA_ERR_AUDIO_TOO_SHORT, false},  // nothing to keep
        {true, VELORA_OK, true},
    };
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const SerialItem &it : items) {
        pcm.push_back(it.present ? audio.data() : nullptr);
        counts.push_back(it.present ? 32 : 0);
    }
    int index = 0;
    const velora_status st = velora::run_batch_serial(
        &s, pcm.data(), counts.data(), static_cast<int>(items.size()), [&](const float *, int n) {
            while (!items[static_cast<size_t>(index)].present)
                ++index;
            const SerialItem &it = items[static_cast<size_t>(index)];
            EXPECT_FALSE(s.truncated || s.repetition || s.result.result_valid);
            s.decode_us += n;
            s.result.full_text = "item" + std::to_string(index++);
            s.result.result_valid = it.valid;
            s.repetition = it.status == VELORA_ERR_OUTPUT_REPETITION;
            return it.status;
        });
    EXPECT_EQ(st, VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), items.size());
    const std::vector<int32_t> statuses = {0, 1, 19, 21, 0};
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(s.result_sets[i].status, statuses[i]) << i;
    EXPECT_TRUE(s.result_sets[1].full_text.empty());
    EXPECT_EQ(s.result_sets[2].full_text, "item2");
    EXPECT_TRUE(s.result_sets[2].result_valid);
    EXPECT_TRUE(s.result_sets[3].full_text.empty());
    EXPECT_FALSE(s.result_sets[3].result_valid);
    EXPECT_EQ(s.result_sets[4].decode_us, 32);
    EXPECT_TRUE(s.truncated); // an utterance ended with 19
}

TEST(RunBatchSerial, AbortFromTheItemOrTheCallback) {
    velora_session s;
    const std::vector<float> audio(8, 0.0f);
    const float *pcm[] = {audio.data(), audio.data(), audio.data()};
    const int counts[] = {8, 8, 8};
    int calls = 0;
    EXPECT_EQ(velora::run_batch_serial(&s, pcm, counts, 3,
                                       [&](const float *, int) {
                                           ++calls;
                                           if (calls == 1) return VELORA_ERR_OUTPUT_TRUNCATED;
                                           s.result.full_text = "half";
                                           s.result.result_valid = true;
                                           return VELORA_ERR_ABORTED;
                                       }),
              VELORA_ERR_ABORTED);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(s.result_sets.size(), 2u);
    EXPECT_EQ(s.result_sets[1].full_text, "half");
    EXPECT_TRUE(s.truncated);

    velora_session t;
    t.abort_callback = [](void *) { return true; };
    calls = 0;
    EXPECT_EQ(velora::run_batch_serial(&t, pcm, counts, 3,
                                       [&](const float *, int) {
                                           ++calls;
                                           return VELORA_OK;
                                       }),
              VELORA_ERR_ABORTED);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(t.aborted);
    EXPECT_TRUE(t.result_sets.empty());
}

// ---- batched encoder-decoder step loop ------------------------------------------------------------

constexpr int32_t k_vocab = 8;
constexpr int32_t k_end = 7;

// next(t) = t + 1 for 0..5, next(6) = 1; the end token wins once slope x position + the stream's bias
// exceeds 1. The graph also turns the mask into a softmax probe so that tests can see it.
class TinyDecoder : public ::testing::Test {
  public:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
    }
    void TearDown() override {
        ggml_backend_sched_free(sched);
        for (ggml_backend_buffer_t b : buffers)
            ggml_backend_buffer_free(b);
        for (ggml_context *c : contexts)
            ggml_free(c);
        ggml_backend_free(cpu);
    }

    ggml_context *new_context(size_t n_tensors) {
        contexts.push_back(ggml_init({ggml_tensor_overhead() * n_tensors + ggml_graph_overhead(), nullptr, true}));
        return contexts.back();
    }
    void allocate(ggml_context *c) { buffers.push_back(ggml_backend_alloc_ctx_tensors(c, cpu)); }

    void weights(int32_t n_streams, int32_t cap, float slope, const std::vector<float> &bias) {
        n = n_streams;
        ggml_context *c = new_context(4);
        trans = ggml_new_tensor_2d(c, GGML_TYPE_F32, k_vocab, k_vocab);
        pos_bias = ggml_new_tensor_2d(c, GGML_TYPE_F32, k_vocab, cap);
        stream_bias = ggml_new_tensor_2d(c, GGML_TYPE_F32, k_vocab, n_streams);
        allocate(c);
        std::vector<float> t(k_vocab * k_vocab, 0.0f), p(static_cast<size_t>(k_vocab * cap), 0.0f),
            b(static_cast<size_t>(k_vocab * n_streams), 0.0f);
        for (int32_t tok = 0; tok < k_vocab; ++tok)
            t[static_cast<size_t>(tok * k_vocab + (tok < 6 ? tok + 1 : 1))] = 1;
        for (int32_t pos = 0; pos < cap; ++pos)
            p[static_cast<size_t>(pos * k_vocab + k_end)] = slope * pos;
        for (int32_t r = 0; r < n_streams; ++r)
            b[static_cast<size_t>(r * k_vocab + k_end)] = bias[static_cast<size_t>(r)];
        ggml_backend_tensor_set(trans, t.data(), 0, ggml_nbytes(trans));
        ggml_backend_tensor_set(pos_bias, p.data(), 0, ggml_nbytes(pos_bias));
        ggml_backend_tensor_set(stream_bias, b.data(), 0, ggml_nbytes(stream_bias));
    }

    velora_status build(int32_t n_kv, velora::EncDecStepIO &io) {
        windows.push_back(n_kv);
        if (fail_build_at == static_cast<int>(windows.size())) return fail_status;
        ggml_context *in = new_context(6);
        io.tokens = ggml_new_tensor_1d(in, GGML_TYPE_I32, n);
        io.positions = ggml_new_tensor_1d(in, GGML_TYPE_I32, n);
        io.kv_rows = ggml_new_tensor_1d(in, GGML_TYPE_I64, n);
        io.mask = ggml_new_tensor_2d(in, GGML_TYPE_F16, n_kv, n);
        ggml_tensor *zeros = ggml_new_tensor_2d(in, GGML_TYPE_F32, n_kv, n);
        allocate(in);
        ggml_backend_buffer_clear(buffers.back(), 0);
        kv_rows = io.kv_rows;

        ggml_context *g = new_context(32);
        ggml_tensor *logits = ggml_add(
            g, ggml_add(g, ggml_get_rows(g, trans, io.tokens), ggml_get_rows(g, pos_bias, io.positions)), stream_bias);
        io.out_tokens = ggml_argmax(g, logits);
        probe = ggml_soft_max_ext(g, zeros, io.mask, 1.0f, 0.0f);
        ggml_set_name(io.out_tokens, "next_tokens");
        ggml_set_name(probe, "mask_probe");
        ggml_set_output(io.out_tokens);
        ggml_set_output(probe);
        io.graph = ggml_new_graph(g);
        ggml_build_forward_expand(io.graph, io.out_tokens);
        ggml_build_forward_expand(io.graph, probe);
        ggml_backend_sched_reset(sched);
        if (!velora::alloc_sched_graph(sched, io.graph, "tiny", 0, n_kv)) return VELORA_ERR_OUT_OF_MEMORY;
        if (drop_mask) io.mask = nullptr;
        return VELORA_OK;
    }

    velora_status run(int32_t window, int32_t budget, int32_t cap, const std::vector<uint8_t> &active,
                      const std::vector<int32_t> &start = {0}) {
        return velora::run_batched_encdec_step_loop(
            &session, sched, [this](int32_t n_kv, velora::EncDecStepIO &io) { return build(n_kv, io); }, start.data(),
            static_cast<int32_t>(start.size()), window, budget, cap, k_end, n, active, lists, &steps, &reasons);
    }

    std::vector<float> probe_values() {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(probe)));
        ggml_backend_tensor_get(probe, v.data(), 0, ggml_nbytes(probe));
        return v;
    }

    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    std::vector<ggml_context *> contexts;
    std::vector<ggml_backend_buffer_t> buffers;
    ggml_tensor *trans = nullptr, *pos_bias = nullptr, *stream_bias = nullptr, *probe = nullptr, *kv_rows = nullptr;
    int32_t n = 1;
    std::vector<int32_t> windows;
    int fail_build_at = 0;
    velora_status fail_status = VELORA_OK;
    bool drop_mask = false;

    velora_session session;
    std::vector<std::vector<int32_t>> lists;
    int32_t steps = -5;
    std::vector<int32_t> reasons = {-5};
};

using List = std::vector<int32_t>;

TEST_F(TinyDecoder, StreamsEndOnTheirOwnAndTheWindowGrows) {
    weights(2, 32, 0.095f, {0.0f, 0.55f});
    ASSERT_EQ(run(4, 20, 32, {1, 1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5}));
    EXPECT_EQ(lists[1], (List{1, 2, 3, 4, 5}));
    EXPECT_EQ(reasons, (List{velora::k_stop_end_token, velora::k_stop_end_token}));
    EXPECT_EQ(steps, 12);
    EXPECT_EQ(windows, (List{4, 8, 16}));

    // The last step ran at position 11: twelve visible columns in a window of sixteen.
    const std::vector<float> p = probe_values();
    ASSERT_EQ(p.size(), 32u);
    for (size_t row = 0; row < 2; ++row)
        for (size_t col = 0; col < 16; ++col)
            EXPECT_NEAR(p[row * 16 + col], col < 12 ? 1.0f / 12 : 0.0f, 1e-3f) << row << "," << col;
    std::vector<int64_t> rows(2);
    ggml_backend_tensor_get(kv_rows, rows.data(), 0, sizeof(int64_t) * 2);
    EXPECT_EQ(rows, (std::vector<int64_t>{11, 11}));
}

TEST_F(TinyDecoder, BudgetOfOneKeepsOnlyThePrefillToken) {
    weights(2, 16, 0.0f, {0.0f, 0.0f});
    ASSERT_EQ(run(4, 1, 16, {1, 1}, {0, 3, 5}), VELORA_OK);
    // The last start token is 5, whose successor is 6.
    EXPECT_EQ(lists[0], (List{6}));
    EXPECT_EQ(lists[1], (List{6}));
    EXPECT_EQ(reasons, (List{velora::k_stop_budget, velora::k_stop_budget}));
    EXPECT_EQ(steps, 3);
}

TEST_F(TinyDecoder, CapEqualToTheWindowStopsDecodingThere) {
    weights(1, 4, 0.0f, {0.0f});
    ASSERT_EQ(run(4, 20, 4, {1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4}));
    EXPECT_EQ(reasons, (List{velora::k_stop_budget}));
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(windows, (List{4}));
}

TEST_F(TinyDecoder, InactiveStreamsCarryTheEndToken) {
    weights(2, 16, 0.0f, {0.0f, 0.0f});
    ASSERT_EQ(run(4, 3, 16, {1, 0}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3}));
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(reasons, (List{velora::k_stop_budget, velora::k_stop_end_token}));
}

TEST_F(TinyDecoder, RepeatingStreamIsStoppedAndCut) {
    weights(1, 128, 0.0f, {0.0f});
    velora_test::LogCapture log;
    ASSERT_EQ(run(8, 100, 128, {1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reasons, (List{velora::k_stop_repetition}));
    EXPECT_EQ(steps, 66);
    EXPECT_TRUE(log.contains("batched decode: output began repeating a 6-token block"));
}

TEST_F(TinyDecoder, BudgetStopTrimsARepeatingTail) {
    weights(1, 64, 0.0f, {0.0f});
    velora_test::LogCapture log;
    ASSERT_EQ(run(8, 40, 64, {1}), VELORA_OK);
    EXPECT_EQ(lists[0], (List{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
    EXPECT_EQ(reasons, (List{velora::k_stop_budget}));
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING,
                        "batched decode: dropped 30 tokens of a repeating 6-token block at the budget stop"));
}

TEST_F(TinyDecoder, AbortLeavesStepsAndReasonsUntouched) {
    weights(1, 32, 0.0f, {0.0f});
    int polls = 0;
    session.abort_callback = [](void *u) { return ++*static_cast<int *>(u) == 4; };
    session.abort_user_data = &polls;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(lists[0], (List{1, 2, 3}));
    EXPECT_EQ(steps, -5);
    EXPECT_EQ(reasons, (List{-5}));
}

TEST_F(TinyDecoder, GraphAllocationFailureWhileGrowing) {
    weights(1, 32, 0.0f, {0.0f});
    fail_build_at = 2;
    fail_status = VELORA_ERR_OUT_OF_MEMORY;
    velora_test::LogCapture log;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. "
                                          "Lower velora_session_params.n_ctx or the batch size."));
    EXPECT_EQ(steps, -5);

    fail_build_at = 1;
    fail_status = VELORA_ERR_UNSUPPORTED_VARIANT; // the first build's status passes through
    windows.clear();
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_UNSUPPORTED_VARIANT);
}

TEST_F(TinyDecoder, StepGraphWithoutItsInputsIsRefused) {
    weights(1, 32, 0.0f, {0.0f});
    drop_mask = true;
    velora_test::LogCapture log;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_BACKEND);
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 1u);
}

TEST_F(TinyDecoder, BadShapesAreRefusedBeforeAnyStep) {
    weights(2, 32, 0.0f, {0.0f, 0.0f});
    velora_test::LogCapture log;
    EXPECT_EQ(run(4, 20, 32, {1}), VELORA_ERR_INVALID_ARGUMENT);              // fewer flags than streams
    EXPECT_EQ(run(4, 20, 32, {1, 1}, {}), VELORA_ERR_INVALID_ARGUMENT);       // no start tokens
    EXPECT_EQ(run(0, 20, 32, {1, 1}), VELORA_ERR_INVALID_ARGUMENT);           // empty window
    EXPECT_EQ(run(8, 20, 4, {1, 1}), VELORA_ERR_INVALID_ARGUMENT);            // cap below the window
    EXPECT_EQ(run(2, 20, 2, {1, 1}, {0, 1, 2}), VELORA_ERR_INVALID_ARGUMENT); // start tokens past the cap
    n = 0;
    EXPECT_EQ(run(4, 20, 32, {}), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(windows.empty());
}

} // namespace
