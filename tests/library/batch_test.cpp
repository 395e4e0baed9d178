// Batch helpers: padded packing, padding masks on a tiny graph, the sliced and serial batch drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "batch.h"
#include "ggml-cpu.h"
#include "sched_graph.h"
#include "support/log_capture.h"

namespace {

// ---- packing ----------------------------------------------------------------------------------

struct PackCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    // One flat buffer per item, channel after channel: with two channels, {1, 2, 3, 4} is channel
    // 0 = {1, 2} and channel 1 = {3, 4}.
    std::vector<std::vector<float>> items;
    std::vector<int32_t> lengths;
    int32_t channels;
    int32_t padded;
    // Items laid end to end, each taking channels x padded values.
    std::vector<float> want;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

class Pack : public ::testing::TestWithParam<PackCase> {};

TEST_P(Pack, Layout) {
    const PackCase &c = GetParam();
    // Starts with a stale value, so the cases that want an empty result also prove that old
    // contents are dropped.
    std::vector<float> out = {42.0f};
    velora::pack_pad_channel_major(out, c.items, c.lengths, c.channels, c.padded);
    EXPECT_EQ(out, c.want);
}

// Source rows are as long as the item's own length, output rows as long as the padding. In the cut
// case the length is 3 and the padding 2, so channel 1 is read from offset 3 (value 4) and written
// at offset 2, giving {1, 2, 4, 5}. In the missing-length case item 1 has data but no entry in
// lengths, and its row stays zero.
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
        // The last argument turns off data allocation: the context holds only tensor headers, for
        // up to 32 tensors, and one graph. Tensor data comes from allocate().
        ctx = ggml_init({ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true});
    }
    // Also runs when SetUp or a test stops early, in which case buf may still be null.
    void TearDown() override {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }
    // Gives memory to the tensors that ctx holds at this moment, so a test creates all its
    // tensors, results included, before calling it and sets their data only afterwards.
    void allocate() { buf = ggml_backend_alloc_ctx_tensors(ctx, cpu); }
    // Runs the graph that ends in out and returns its values flat, first dimension fastest. The
    // buffer is sized in floats, so out must be F32 and must have existed when allocate() ran.
    std::vector<float> compute(ggml_tensor *out) {
        // Takes the graph space reserved in SetUp, which is enough for one call per test.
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
    // The mask is added to the scores before the exponential, so 0 leaves a key alone and a huge
    // negative value drives its weight to zero.
    ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, 1.0f, 0.0f);
    allocate();
    // Equal scores make the softmax uniform over the visible keys: two of four visible give 0.5
    // each, all four give 0.25 each.
    const std::vector<float> zeros(8, 0.0f);
    ggml_backend_tensor_set(scores, zeros.data(), 0, ggml_nbytes(scores));
    ASSERT_TRUE(velora::fill_keypad_mask(mask, {2, 4}, 4, 2));

    std::vector<float> raw(8);
    ggml_backend_tensor_get(mask, raw.data(), 0, ggml_nbytes(mask));
    // Row 0 has length 2, so its last two keys are masked; row 1 is full. The masked value is
    // large but finite, not minus infinity.
    EXPECT_EQ(raw, (std::vector<float>{0, 0, -1e30f, -1e30f, 0, 0, 0, 0}));
    const std::vector<float> p = compute(probs);
    const std::vector<float> want = {0.5f, 0.5f, 0, 0, 0.25f, 0.25f, 0.25f, 0.25f};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(p[i], want[i], 1e-6f) << i;
}

TEST_F(Masks, ValidFrameMaskZeroesPaddedFrames) {
    ggml_tensor *frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    ggml_tensor *mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    // The mask holds 1 for a valid frame and 0 for padding, so the product with row {4, 5, 6} of
    // length 1 is {4, 0, 0}.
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
    // allocate() has already served the tensors in ctx, and it does not reach this second context,
    // so no_buffer has a shape but no memory.
    ggml_context *other = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
    ggml_tensor *no_buffer = ggml_new_tensor_2d(other, GGML_TYPE_F32, 4, 2);
    velora_test::LogCapture log;
    // Three separate reasons to refuse: too few elements for 4 x 2, a type other than F32, and no
    // buffer to write to.
    EXPECT_FALSE(velora::fill_keypad_mask(small, {2, 4}, 4, 2));
    EXPECT_FALSE(velora::fill_valid_frame_mask(half, {2, 4}, 4, 2));
    EXPECT_FALSE(velora::fill_keypad_mask(no_buffer, {2, 4}, 4, 2));
    // One error line per refusal, counted before the two accepted calls below.
    EXPECT_EQ(log.count_at(VELORA_LOG_ERROR), 3u);
    // A null tensor and an empty length list are not errors: there is nothing to fill, or nothing
    // to fill it from.
    EXPECT_TRUE(velora::fill_keypad_mask(nullptr, {2, 4}, 4, 2));
    EXPECT_TRUE(velora::fill_keypad_mask(unallocated, {}, 4, 2));
    ggml_free(other);
}

// ---- batch drivers ------------------------------------------------------------------------------

TEST(DecodeBatchSlices, SlicesSharesAndStatuses) {
    velora_session s;
    s.decode_us = 40;
    // This leftover entry must survive: the driver appends, so utterance i ends up at
    // result_sets[i + 1].
    s.result_sets.resize(1); // the family's business to clear
    // With a stride of 3 the slices start at offsets 0, 3 and 6, which is why the third slice
    // begins with the value 6.
    const std::vector<float> encoded = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<const float *> seen;
    const velora_status st =
        velora::decode_batch_slices(&s, 3, encoded.data(), 3, 1000, 100, [&](int32_t i, const float *slice) {
            EXPECT_TRUE(s.result.full_text.empty()); // cleared before every utterance
            seen.push_back(slice);
            s.result.full_text = "utt" + std::to_string(i);
            s.result.result_valid = true;
            // A truncated utterance neither stops the batch nor changes the overall status; it
            // shows only in that utterance's own set.
            return i == 1 ? VELORA_ERR_OUTPUT_TRUNCATED : VELORA_OK;
        });
    EXPECT_EQ(st, VELORA_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(*seen[2], 6.0f);
    ASSERT_EQ(s.result_sets.size(), 4u);
    EXPECT_EQ(s.result_sets[2].full_text, "utt1");
    EXPECT_EQ(s.result_sets[2].status, VELORA_ERR_OUTPUT_TRUNCATED);
    // Batch times are split evenly with integer division: 1000 / 3 = 333 and 100 / 3 = 33. The
    // session's decode time is taken over undivided.
    EXPECT_EQ(s.result_sets[3].encode_us, 333);
    EXPECT_EQ(s.result_sets[3].frontend_us, 33);
    EXPECT_EQ(s.result_sets[3].decode_us, 40);
    EXPECT_EQ(s.result.full_text, "utt2"); // the current result is the last utterance's

    // Without a base pointer each slice must be null too, not null plus an offset, which would
    // look like a usable address.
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
    // A lambda without captures converts to a plain function pointer, so the counter travels
    // through the user data. The second poll asks for the abort.
    s.abort_callback = [](void *u) { return ++*static_cast<int *>(u) == 2; };
    s.abort_user_data = &polls;
    int calls = 0;
    EXPECT_EQ(velora::decode_batch_slices(&s, 3, nullptr, 0, 0, 0,
                                          [&](int32_t, const float *) {
                                              ++calls;
                                              return VELORA_OK;
                                          }),
              VELORA_ERR_ABORTED);
    // The first poll lets utterance 0 run and the second, ahead of utterance 1, stops the batch.
    // The one finished result set is kept.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.result_sets.size(), 1u);
    EXPECT_TRUE(s.aborted);
}

// Script for one item: what the callback returns and which flags it leaves in the session.
struct SerialItem {
    // False passes a null pointer and a count of 0.
    bool present;
    velora_status status;
    bool valid; // the family set the result-valid flag
};

TEST(RunBatchSerial, OneResultSetPerItem) {
    velora_session s;
    const std::vector<float> audio(32, 0.0f);
    const std::vector<SerialItem> items = {
        {true, VELORA_OK, true},
        {false, VELORA_OK, true},                   // empty item: VELORA_ERR_INVALID_ARGUMENT, fn not called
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
    // The callback is not told which item it serves, so the test keeps its own position and steps
    // over absent items, for which no call comes.
    int index = 0;
    const velora_status st = velora::run_batch_serial(
        &s, pcm.data(), counts.data(), static_cast<int>(items.size()), [&](const float *, int n) {
            while (!items[static_cast<size_t>(index)].present)
                ++index;
            const SerialItem &it = items[static_cast<size_t>(index)];
            // Item 2 leaves the repetition and valid flags set, so this fails on item 3 unless the
            // driver clears them between items.
            EXPECT_FALSE(s.truncated || s.repetition || s.result.result_valid);
            // Adds instead of assigning, so time left over from earlier items would show up in the
            // last set.
            s.decode_us += n;
            s.result.full_text = "item" + std::to_string(index++);
            s.result.result_valid = it.valid;
            s.repetition = it.status == VELORA_ERR_OUTPUT_REPETITION;
            return it.status;
        });
    EXPECT_EQ(st, VELORA_OK);
    ASSERT_EQ(s.result_sets.size(), items.size());
    // Written as plain numbers so that a renumbering of the status enum fails here as well.
    const std::vector<int32_t> statuses = {0, 1, 19, 21, 0};
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(s.result_sets[i].status, statuses[i]) << i;
    EXPECT_TRUE(s.result_sets[1].full_text.empty());
    EXPECT_EQ(s.result_sets[2].full_text, "item2");
    EXPECT_TRUE(s.result_sets[2].result_valid);
    // The callback did write "item3", but without the valid flag that text must not reach the set.
    EXPECT_TRUE(s.result_sets[3].full_text.empty());
    EXPECT_FALSE(s.result_sets[3].result_valid);
    // Only the last item's own 32; without a reset between items the four calls would have added
    // up to 128.
    EXPECT_EQ(s.result_sets[4].decode_us, 32);
    // Each call saw this flag cleared, yet it is set at the end although the last item succeeded:
    // it sums up the whole batch.
    EXPECT_TRUE(s.truncated); // an utterance ended with VELORA_ERR_OUTPUT_REPETITION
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
                                           // Truncation lets the batch go on to the second item,
                                           // whose abort then ends it before the third.
                                           if (calls == 1) return VELORA_ERR_OUTPUT_TRUNCATED;
                                           s.result.full_text = "half";
                                           s.result.result_valid = true;
                                           return VELORA_ERR_ABORTED;
                                       }),
              VELORA_ERR_ABORTED);
    EXPECT_EQ(calls, 2);
    // The aborted item still gets a set, because it left a valid partial result.
    ASSERT_EQ(s.result_sets.size(), 2u);
    EXPECT_EQ(s.result_sets[1].full_text, "half");
    EXPECT_TRUE(s.truncated);

    // A new session, so that flags and sets of the first half cannot satisfy the checks below.
    velora_session t;
    t.abort_callback = [](void *) { return true; };
    calls = 0;
    EXPECT_EQ(velora::run_batch_serial(&t, pcm, counts, 3,
                                       [&](const float *, int) {
                                           ++calls;
                                           return VELORA_OK;
                                       }),
              VELORA_ERR_ABORTED);
    // The callback is polled before the first item, so nothing runs and no set is added.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(t.aborted);
    EXPECT_TRUE(t.result_sets.empty());
}

} // namespace
