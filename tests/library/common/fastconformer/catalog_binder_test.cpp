// The shared binder: names looked up after the prefix, the first refusal kept, a missing tensor
// reported with the caller's own line, and a pointwise convolution accepted in both layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_binder.h"
#include "support/log_capture.h"

namespace {

namespace catalog = velora::catalog;

// A small catalog of named tensor headers plus a log capture that is already running when a test
// creates its binder, so the binder's refusals land in it.
struct Tensors {
    Tensors() {
        // Room for 16 headers, of which four are used; no tensor data is allocated, so only names,
        // types and shapes can be examined.
        ggml_init_params ip = {16 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        add(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "emb.norm.weight");
        // This and the next tensor describe the same 4-in, 8-out weight, once as a 2-D matrix and
        // once as a 3-D kernel with a leading dimension of 1.
        add(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 8), "emb.blocks.0.pw1.weight");
        add(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, 4, 8), "emb.blocks.1.pw1.weight");
        // The same suffix without the prefix: a binder that dropped its "emb." would find this
        // one, and only the name of the returned tensor tells the two apart.
        add(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "norm.weight");
    }
    ~Tensors() { ggml_free(ctx); }
    void add(ggml_tensor *t, const char *name) { ggml_set_name(t, name); }
    ggml_context *ctx = nullptr;
    velora_test::LogCapture log;
};

TEST(CatalogBinder, NamesAreLookedUpAfterThePrefix) {
    Tensors t;
    catalog::Binder prefixed(t.ctx, "fam", "emb.");
    ggml_tensor *norm = prefixed.get("norm.weight", catalog::k_f32, {4});
    ASSERT_NE(norm, nullptr);
    EXPECT_STREQ(ggml_get_name(norm), "emb.norm.weight");
    catalog::Binder plain(t.ctx, "fam");
    EXPECT_STREQ(ggml_get_name(plain.get("norm.weight", catalog::k_f32, {4})), "norm.weight");
    EXPECT_TRUE(prefixed.ok() && plain.ok());
}

TEST(CatalogBinder, PointwiseTakesTheLinearAndTheKernelLayout) {
    Tensors t;
    catalog::Binder b(t.ctx, "fam", "emb.");
    EXPECT_NE(b.pointwise("blocks.0.pw1.weight", 4, 8), nullptr) << "2-D [in, out]";
    EXPECT_NE(b.pointwise("blocks.1.pw1.weight", 4, 8), nullptr) << "3-D [1, in, out]";
    EXPECT_TRUE(b.ok());
    // Asks for 8 in and 4 out of a [1, 4, 8] kernel. It has to come after the accepted lookups,
    // because a refusal sticks and turns ok() false for the rest of the binder's life.
    EXPECT_EQ(b.pointwise("blocks.1.pw1.weight", 8, 4), nullptr) << "a kernel of the other shape";
    EXPECT_FALSE(b.ok());
}

TEST(CatalogBinder, TheFirstRefusalIsKept) {
    struct Case {
        const char *name;
        const char *missing_line;
        const char *want_line; // the logged line opens with it
    };
    // With no line from the caller only the opening "fam" is checked. With one, the %s receives
    // the full name including the prefix, "emb.absent".
    const Case cases[] = {
        {"the lookup's own line", nullptr, "fam"},
        {"the caller's line", "fam: missing conformer tensor %s", "fam: missing conformer tensor emb.absent"},
    };
    for (const Case &c : cases) {
        Tensors t;
        catalog::Binder b(t.ctx, "fam", "emb.", c.missing_line);
        EXPECT_EQ(b.get("absent", catalog::k_f32, {4}), nullptr) << c.name;
        EXPECT_FALSE(b.ok()) << c.name;
        const auto lines = t.log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // rfind with position 0 can match only at the start, so a result of 0 means the line
        // begins with want_line.
        EXPECT_EQ(lines[0].text.rfind(c.want_line, 0), 0u) << c.name << ": " << lines[0].text;
        // Later lookups, even of present tensors, bind nothing and log nothing.
        ggml_tensor *slot = nullptr;
        // emb.norm.weight exists with this very type and shape, so the slot can stay null only
        // because of the earlier refusal.
        b.bind(slot, "norm.weight", catalog::k_f32, {4});
        EXPECT_EQ(slot, nullptr) << c.name;
        EXPECT_EQ(t.log.lines().size(), 1u) << c.name;
    }
}

} // namespace
