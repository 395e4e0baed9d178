// Weights widened at load: retyping before allocation (rules, the selection, the log line) and
// reading them back converted from the file, against ggml's own dequantisation and rounding.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/gguf_fixture.h"
#include "gguf.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "weights.h"

namespace {

using velora::BackendPlan;
using velora::load_common::WeightStorage;
using velora::load_common::Widening;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::TempDir;
namespace lc = velora::load_common;

// A unique_ptr calls its deleter only for a non-null pointer, so a failed open leaves an empty
// handle and gguf_free is not reached.
struct GgufCloser {
    void operator()(gguf_context *g) const { gguf_free(g); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufCloser>;
struct CtxCloser {
    void operator()(ggml_context *c) const { ggml_free(c); }
};
using CtxPtr = std::unique_ptr<ggml_context, CtxCloser>;

// The file reopened with its tensor descriptions in a weight context without data.
struct Opened {
    GgufPtr gguf;
    CtxPtr ctx;
};

// With no_alloc set, ggml builds the tensor headers in ctx from the file's metadata and reads no
// weight data. The tensors therefore have names, types and shapes but no memory, which is the
// state retyping needs. If the file cannot be opened, gguf is left null.
Opened reopen(const std::string &path) {
    ggml_context *ctx = nullptr;
    gguf_init_params p = {true, &ctx};
    Opened o;
    o.gguf.reset(gguf_init_from_file(path.c_str(), p));
    o.ctx.reset(ctx);
    return o;
}

// Reads through the backend interface rather than t->data, so it works the same for mapped and
// copied tensors. The tensor must already have a buffer. The size follows the tensor's current
// type, so after retyping it is the widened size.
std::vector<unsigned char> raw_contents(const ggml_tensor *t) {
    std::vector<unsigned char> v(ggml_nbytes(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size());
    return v;
}

// What widening must give: the stored values dequantised by ggml, then rounded to the target type.
std::vector<unsigned char> expected_widened(const std::vector<float> &values, const std::vector<int64_t> &ne,
                                            ggml_type stored, ggml_type target) {
    const int64_t n = static_cast<int64_t>(values.size());
    // Rows are quantised one by one, so ne[0] must be a multiple of the block size. For Q8_0 at
    // {64, 128}, a row is two blocks of 34 bytes, or 68, and 128 rows make 8704 bytes.
    std::vector<unsigned char> q(ggml_row_size(stored, ne[0]) * static_cast<size_t>(n / ne[0]));
    ggml_quantize_chunk(stored, values.data(), q.data(), 0, n / ne[0], ne[0], nullptr);
    std::vector<float> deq(static_cast<size_t>(n));
    // The loss from storing the values is part of the expected result, so the reference starts
    // from the dequantised floats and not from the original ones. F32 as the stored type has no
    // to_float conversion and must not be passed here.
    ggml_get_type_traits(stored)->to_float(q.data(), deq.data(), n);
    // Here all n values count as one row. That works because the target types have a block size of
    // one, so n values take n times the element size.
    std::vector<unsigned char> out(ggml_row_size(target, n));
    if (target == GGML_TYPE_F32)
        std::memcpy(out.data(), deq.data(), out.size());
    else if (target == GGML_TYPE_F16)
        ggml_fp32_to_fp16_row(deq.data(), reinterpret_cast<ggml_fp16_t *>(out.data()), n);
    else
        ggml_fp32_to_bf16_row(deq.data(), reinterpret_cast<ggml_bf16_t *>(out.data()), n);
    return out;
}

class Widen : public ::testing::Test {
  protected:
    // Writes one file with tensors in each of the three convertible types plus an F32 tensor that
    // no rule touches, then sets up a CPU plan. The asserts end the setup at the first failure, as
    // the tests need both the file and the plan.
    void SetUp() override {
        // "big" is split over workers (8192 values), "small" converted on the calling thread.
        fx_.add_random_tensor("big", GGML_TYPE_Q8_0, {64, 128}, 3, 1.0f)
            .add_random_tensor("small", GGML_TYPE_Q8_0, {32, 2}, 4, 1.0f)
            .add_random_tensor("plain", GGML_TYPE_F32, {8, 2})
            .add_random_tensor("half", GGML_TYPE_F16, {48, 3})
            .add_random_tensor("brain", GGML_TYPE_BF16, {40})
            .add_random_tensor("pair", GGML_TYPE_F16, {4});
        path_ = dir_.file("w.gguf");
        ASSERT_TRUE(fx_.write(path_));
        ASSERT_EQ(lc::init_backends(VELORA_BACKEND_CPU, nullptr, "t", plan_), VELORA_OK);
    }

    // Looks up the shape by name, since the row length decides how the values are quantised. An
    // unknown name gives an empty vector, which cannot equal the bytes of a real tensor, so a
    // misspelt name fails the comparison.
    std::vector<unsigned char> expected(const char *name, ggml_type stored, ggml_type target) const {
        for (const auto &s : shapes_)
            if (s.first == name) return expected_widened(fx_.values(name), s.second, stored, target);
        return {};
    }

    TempDir dir_;
    GgufFixture fx_;
    std::string path_;
    BackendPlan plan_;
    // These shapes must stay the same as the ones given to the fixture in SetUp. With a different
    // row length the reference would be quantised in other chunks or get the wrong size.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> shapes_ = {
        {"big", {64, 128}}, {"small", {32, 2}}, {"plain", {8, 2}}, {"half", {48, 3}}, {"brain", {40}}, {"pair", {4}},
    };
};

TEST_F(Widen, EveryRuleConvertsLikeGgmlAndKeepsTheRestAsStored) {
    LogCapture capture;
    Opened o = reopen(path_);
    ASSERT_NE(o.gguf, nullptr);
    size_t count = 0;
    ASSERT_EQ(lc::retype_for_widening(o.ctx.get(),
                                      {lc::k_widen_q8_0_to_f16, lc::k_widen_f16_to_f32, lc::k_widen_bf16_to_f32}, "t",
                                      {}, &count),
              VELORA_OK);
    // Two Q8_0 tensors, two F16 and one BF16 make five. "plain" is F32 already and matches no
    // rule.
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "t: 2 Q8_0 weights widened to F16 at load"));
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "t: 2 F16 weights widened to F32 at load"));
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "t: 1 BF16 weights widened to F32 at load"));
    ggml_tensor *big = ggml_get_tensor(o.ctx.get(), "big");
    // Rules do not chain within one call: "big" goes from Q8_0 to F16 and stays there, although
    // the list also holds a rule from F16 to F32.
    EXPECT_EQ(big->type, GGML_TYPE_F16);
    // Changing the type alone would leave the strides of the Q8_0 layout, where nb[0] is a 34-byte
    // block and nb[1] is 68. They have to be recomputed for F16: 2 bytes per value, 64 * 2 = 128
    // per row, 128 * 128 = 16384 for the whole matrix.
    EXPECT_EQ(big->nb[0], 2u);
    EXPECT_EQ(big->nb[1], 128u);
    EXPECT_EQ(big->nb[2], 128u * 128u);
    EXPECT_EQ(ggml_nbytes(big), 64u * 128u * 2u);

    WeightStorage storage;
    // Allocation comes after retyping because buffer sizes follow the tensor types. It also
    // decides placement: "plain" matches the file's bytes and can be mapped, while "big" needs
    // memory of its own for the converted values.
    ASSERT_EQ(lc::allocate_weights(path_, o.gguf.get(), o.ctx.get(), plan_, nullptr, "t", storage), VELORA_OK);
    ggml_tensor *plain = ggml_get_tensor(o.ctx.get(), "plain");
    EXPECT_TRUE(storage.is_mapped(plain));
    EXPECT_FALSE(storage.is_mapped(big));
    // The rules are passed again because reading compares the type in the file with the bound
    // type, and a difference is accepted only when a rule covers it.
    ASSERT_EQ(lc::stream_widened_tensor_data(path_, o.gguf.get(), o.ctx.get(),
                                             {lc::k_widen_q8_0_to_f16, lc::k_widen_f16_to_f32, lc::k_widen_bf16_to_f32},
                                             "t", &storage),
              VELORA_OK);
    EXPECT_EQ(raw_contents(big), expected("big", GGML_TYPE_Q8_0, GGML_TYPE_F16));
    EXPECT_EQ(raw_contents(ggml_get_tensor(o.ctx.get(), "small")), expected("small", GGML_TYPE_Q8_0, GGML_TYPE_F16));
    EXPECT_EQ(raw_contents(ggml_get_tensor(o.ctx.get(), "half")), expected("half", GGML_TYPE_F16, GGML_TYPE_F32));
    EXPECT_EQ(raw_contents(ggml_get_tensor(o.ctx.get(), "brain")), expected("brain", GGML_TYPE_BF16, GGML_TYPE_F32));
    // 8 * 2 values of 4 bytes each give the 64 bytes read here. They must equal the fixture's
    // floats exactly, since nothing was converted.
    std::vector<float> plain_values(16);
    ggml_backend_tensor_get(plain, plain_values.data(), 0, 64);
    EXPECT_EQ(plain_values, fx_.values("plain"));
}

TEST_F(Widen, SelectionAndNoRulesLeaveTheFileTypes) {
    LogCapture capture;
    Opened o = reopen(path_);
    // Starts at a value no outcome here produces, so the check below shows that the call
    // overwrites the count rather than adding to it.
    size_t count = 9;
    // Both "half" and "pair" match the rule by type, and the selection lets only "pair" through.
    // The count and the log line cover the tensors actually retyped.
    ASSERT_EQ(lc::retype_for_widening(
                  o.ctx.get(), {lc::k_widen_f16_to_f32}, "t",
                  [](const ggml_tensor *t) { return std::string(ggml_get_name(t)) == "pair"; }, &count),
              VELORA_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ggml_get_tensor(o.ctx.get(), "half")->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_get_tensor(o.ctx.get(), "pair")->type, GGML_TYPE_F32);
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "t: 1 F16 weights widened to F32 at load"));

    // No rule that applies: no line, every tensor read as stored.
    capture.clear();
    Opened plain = reopen(path_);
    ASSERT_EQ(lc::retype_for_widening(plain.ctx.get(), {}, "t", {}, &count), VELORA_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(capture.count_at(VELORA_LOG_INFO), 0u);
    WeightStorage storage;
    // Places every tensor in the copied buffer, so the following read has to fill all of them,
    // including those that could have been mapped.
    ASSERT_EQ(lc::allocate_copied_weights(plain.ctx.get(), plan_, "t", storage), VELORA_OK);
    ASSERT_EQ(lc::stream_widened_tensor_data(path_, plain.gguf.get(), plain.ctx.get(), {}, "t", &storage), VELORA_OK);
    ggml_tensor *big = ggml_get_tensor(plain.ctx.get(), "big");
    EXPECT_EQ(big->type, GGML_TYPE_Q8_0);
    std::vector<unsigned char> stored(ggml_nbytes(big));
    // Builds the reference directly in the stored format, 128 rows of 64 values. With no rule, the
    // tensor's bytes must be the file's bytes, without a pass through floats.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, fx_.values("big").data(), stored.data(), 0, 128, 64, nullptr);
    EXPECT_EQ(raw_contents(big), stored);
}

TEST_F(Widen, RulesOutsideThePairsServedAreRefused) {
    const Widening bad[] = {{GGML_TYPE_F16, GGML_TYPE_Q8_0}, {GGML_TYPE_F16, GGML_TYPE_F16}};
    for (const Widening &w : bad) {
        LogCapture capture;
        Opened o = reopen(path_);
        // The valid rule comes first on purpose. "big" would match it, yet keeps its type, which
        // shows that the whole list is checked before any tensor is changed.
        EXPECT_EQ(lc::retype_for_widening(o.ctx.get(), {lc::k_widen_q8_0_to_f16, w}, "t"), VELORA_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(
            capture.has(VELORA_LOG_ERROR, std::string("t: no load-time widening from f16 to ") + ggml_type_name(w.to)));
        EXPECT_EQ(ggml_get_tensor(o.ctx.get(), "big")->type, GGML_TYPE_Q8_0); // nothing retyped
    }
    // A missing context is refused with the same status as a bad rule.
    EXPECT_EQ(lc::retype_for_widening(nullptr, {lc::k_widen_q8_0_to_f16}, "t"), VELORA_ERR_INVALID_ARGUMENT);
}

TEST_F(Widen, StreamRefusals) {
    Opened o = reopen(path_);
    ASSERT_EQ(lc::retype_for_widening(o.ctx.get(), {lc::k_widen_q8_0_to_f16}, "t"), VELORA_OK);
    // "half" bound as F32 without the rule that allows it.
    ggml_tensor *half = ggml_get_tensor(o.ctx.get(), "half");
    // After the first call "big" and "small" are F16 in this context too, so the selection keeps
    // the second rule to "half" alone.
    ASSERT_EQ(lc::retype_for_widening(o.ctx.get(), {lc::k_widen_f16_to_f32}, "t",
                                      [](const ggml_tensor *t) { return std::string(ggml_get_name(t)) == "half"; }),
              VELORA_OK);
    ASSERT_EQ(half->type, GGML_TYPE_F32);
    WeightStorage storage;
    ASSERT_EQ(lc::allocate_copied_weights(o.ctx.get(), plan_, "t", storage), VELORA_OK);
    {
        LogCapture capture;
        // "half" is F32 in the context but F16 in the file, and the rules given here cover only
        // Q8_0. The read must refuse it instead of copying bytes of the wrong type.
        EXPECT_EQ(
            lc::stream_widened_tensor_data(path_, o.gguf.get(), o.ctx.get(), {lc::k_widen_q8_0_to_f16}, "t", &storage),
            VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: tensor \"half\" is f16 in the file but bound as f32"));
    }
    {
        LogCapture capture;
        // The gguf handle is still valid. Only the path used for the data is wrong, so this
        // reaches the step that opens the file again.
        EXPECT_EQ(lc::stream_widened_tensor_data(dir_.file("gone"), o.gguf.get(), o.ctx.get(),
                                                 {lc::k_widen_q8_0_to_f16}, "t", &storage),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: failed to reopen " + dir_.file("gone") + " for tensor data"));
    }
    {
        // A tensor the file does not hold.
        LogCapture capture;
        Opened other = reopen(path_);
        // Room for two tensor headers, and no data because no_alloc is set. The one tensor gets
        // its memory from allocate_copied_weights.
        ggml_init_params ip = {2 * ggml_tensor_overhead(), nullptr, true};
        CtxPtr ctx(ggml_init(ip));
        ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "absent");
        WeightStorage s;
        ASSERT_EQ(lc::allocate_copied_weights(ctx.get(), plan_, "t", s), VELORA_OK);
        EXPECT_EQ(lc::stream_widened_tensor_data(path_, other.gguf.get(), ctx.get(), {}, "t", &s),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: tensor \"absent\" not in gguf data"));
    }
    {
        // A bound shape unlike the file's.
        LogCapture capture;
        Opened other = reopen(path_);
        ggml_init_params ip = {2 * ggml_tensor_overhead(), nullptr, true};
        CtxPtr ctx(ggml_init(ip));
        // The type matches the file's, so the size check is what decides: 8 floats are 32 bytes,
        // while the file holds 8 * 2 floats, or 64 bytes.
        ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8), "plain");
        WeightStorage s;
        ASSERT_EQ(lc::allocate_copied_weights(ctx.get(), plan_, "t", s), VELORA_OK);
        EXPECT_EQ(lc::stream_widened_tensor_data(path_, other.gguf.get(), ctx.get(), {}, "t", &s),
                  VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: tensor \"plain\" size mismatch"));
    }
}

// A file cut inside a widened tensor's data: a short read, and the tensor's memory is left as it was.
TEST_F(Widen, TruncatedWidenedDataNeverReachesTheTensor) {
    Opened o = reopen(path_);
    ASSERT_EQ(lc::retype_for_widening(o.ctx.get(), {lc::k_widen_q8_0_to_f16}, "t"), VELORA_OK);
    WeightStorage storage;
    ASSERT_EQ(lc::allocate_copied_weights(o.ctx.get(), plan_, "t", storage), VELORA_OK);
    // Fills the buffer with a known byte, so that even a partial write into the tensor would show
    // up in the last check.
    ggml_backend_buffer_clear(storage.copied, 0x5A);
    const int64_t id = gguf_find_tensor(o.gguf.get(), "big");
    // The tensor's offset is relative to the data section, so both offsets are added to get a
    // position in the file. The cut leaves 100 of the tensor's 8704 stored bytes.
    const size_t cut_at = gguf_get_data_offset(o.gguf.get()) + gguf_get_tensor_offset(o.gguf.get(), id) + 100;
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = dir_.write("cut.gguf", bytes.substr(0, cut_at));
    LogCapture capture;
    // The metadata still comes from the whole file, so the missing bytes are noticed only while
    // reading. The size logged is the stored Q8_0 size, 8704, not the 16384 bytes of the F16
    // tensor.
    EXPECT_EQ(lc::stream_widened_tensor_data(cut, o.gguf.get(), o.ctx.get(), {lc::k_widen_q8_0_to_f16}, "t", &storage),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: short read for tensor \"big\" (8704 bytes)"));
    ggml_tensor *big = ggml_get_tensor(o.ctx.get(), "big");
    EXPECT_EQ(raw_contents(big), std::vector<unsigned char>(ggml_nbytes(big), 0x5A));
}

} // namespace
