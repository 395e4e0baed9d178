// The prompt pass over a tiny graph whose logits are each prompt token's successor: the positions,
// causal and cross masks it uploads, the token chosen from the last row, and refused or failing
// graphs reported to the family.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/decode/prompt_prefill.h"
#include "tiny_table.h"

namespace {

using velora::decode::PrefillHooks;
using velora::decode::PrefillIO;
using velora::decode::PrefillSetup;
using velora::decode::StepFailure;

// Runs the prompt pass over a lookup graph and compares what it uploaded with masks and positions
// written out by hand. The fixture's `build` hook creates the inputs and adds a probe for the
// positions and for each mask; after `run_prompt_prefill` the tests read those probes and pick
// tokens from the logits. `built_n` and `failures` record whether the hook was reached and what
// was reported, which tells the kinds of refusal apart.
constexpr int32_t k_cross = 5;
constexpr float k_masked = -1e9f;

// The expected masks are row by row, `span` values per row. For 3 x 4, row 1 is {0, 0, h, h}, and
// the fourth column stays hidden in all three rows because the span exceeds the prompt. Zero rows
// give an empty mask.
TEST(CausalPrefixMask, RowIShowsPositionsUpToI) {
    const float h = k_masked;
    struct Case {
        int64_t n, span;
        std::vector<float> mask;
    };
    const Case cases[] = {
        {1, 1, {0}}, {1, 3, {0, h, h}}, {2, 2, {0, h, 0, 0}}, {3, 4, {0, h, h, h, 0, 0, h, h, 0, 0, 0, h}}, {0, 4, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velora::decode::causal_prefix_mask(c.n, c.span, h), c.mask) << c.n << " x " << c.span;
}

int32_t next_token(int32_t t) { return (t + 1) % decode_test::k_tiny_vocab; }

class TinyPrefill : public ::testing::Test {
  public:
    static ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1) {
        ggml_tensor *t = ggml_new_tensor_2d(ctx, type, n0, n1);
        ggml_set_input(t);
        return t;
    }
    // Copies the input into a tensor marked as an output, so the allocator does not reuse its
    // memory and the uploaded values can still be read after the compute.
    static ggml_tensor *probe(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *t) {
        ggml_tensor *p = ggml_scale(ctx, ggml_cast(ctx, t, GGML_TYPE_F32), 1.0f);
        ggml_set_output(p);
        ggml_build_forward_expand(gf, p);
        return p;
    }

    PrefillIO build(ggml_context *ctx, int32_t n) {
        built_n = n;
        if (refuse) return PrefillIO{};
        ggml_cgraph *gf = ggml_new_graph(ctx);
        PrefillIO io;
        io.tokens = input(ctx, GGML_TYPE_I32, n, 1);
        io.positions = input(ctx, GGML_TYPE_I32, n, 1);
        io.causal_mask = input(ctx, GGML_TYPE_F32, n + 1, n); // one hidden column past the prompt
        io.cross_mask = input(ctx, GGML_TYPE_F32, k_cross, n);
        io.logits = ggml_get_rows(ctx, trans, ggml_reshape_1d(ctx, io.tokens, n));
        ggml_set_output(io.logits);
        ggml_build_forward_expand(gf, io.logits);
        positions = probe(ctx, gf, io.positions);
        causal = probe(ctx, gf, io.causal_mask);
        cross = probe(ctx, gf, io.cross_mask);
        io.graph = gf;
        return io;
    }

    PrefillHooks hooks() {
        PrefillHooks h;
        h.build = [this](ggml_context *ctx, int32_t n) { return build(ctx, n); };
        h.report_failure = [this](StepFailure f, int) { failures.push_back(f); };
        return h;
    }

    PrefillSetup setup() const {
        PrefillSetup s;
        s.family = "tiny";
        s.ctx_bytes = 1u << 20;
        s.cross_visible = 3;
        s.masked = k_masked;
        return s;
    }

    static std::vector<float> values(ggml_tensor *t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }

    // Must stay ahead of `session` and `trans`: members are initialized in declaration order, and
    // both are taken from the table.
    decode_test::TinyTable table{next_token};
    velora::SessionCore &session = table.session;
    ggml_tensor *trans = table.trans;
    ggml_tensor *positions = nullptr, *causal = nullptr, *cross = nullptr;
    int32_t built_n = 0;
    bool refuse = false;
    std::vector<StepFailure> failures;
};

// The prompt {5, 2, 6} has the successors 6, 3 and 7, so row 2 must choose 7 and row 0 must choose
// 6. The causal mask is 4 wide for 3 tokens, and each cross row shows three of its five columns.
TEST_F(TinyPrefill, UploadsPositionsAndMasksAndChoosesFromTheLastRow) {
    PrefillIO io;
    ASSERT_EQ(velora::decode::run_prompt_prefill(session, setup(), hooks(), {5, 2, 6}, io), VELORA_OK);
    EXPECT_EQ(built_n, 3);
    EXPECT_EQ(values(positions), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(values(causal), velora::decode::causal_prefix_mask(3, 4, k_masked));
    const float h = k_masked;
    EXPECT_EQ(values(cross), (std::vector<float>{0, 0, 0, h, h, 0, 0, 0, h, h, 0, 0, 0, h, h}));
    EXPECT_EQ(velora::decode::chosen_token(nullptr, io.logits, 2), 7);
    EXPECT_EQ(velora::decode::chosen_token(nullptr, io.logits, 0), 6);
    EXPECT_TRUE(failures.empty());
}

// An empty prompt is turned down before the build hook runs, so `built_n` stays 0 and nothing is
// reported. The refused build is reported, which leaves exactly one entry in `failures`.
TEST_F(TinyPrefill, RefusalsAreReportedAndLeaveNoGraph) {
    PrefillIO io;
    EXPECT_EQ(velora::decode::run_prompt_prefill(session, setup(), hooks(), {}, io), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(built_n, 0);
    refuse = true;
    EXPECT_EQ(velora::decode::run_prompt_prefill(session, setup(), hooks(), {1}, io), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(io.graph, nullptr);
    EXPECT_EQ(failures, (std::vector<StepFailure>{StepFailure::build}));
}

} // namespace
