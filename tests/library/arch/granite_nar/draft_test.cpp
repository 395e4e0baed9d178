// The host side of a run as tables: the capture mapping of the layer indices, the encoder's position
// rows and last-block mask, the draft from BPE window ids and masses, the insertion slots, and the
// collapse of the decoder's ids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arch/granite_nar/draft.h"
#include "arch/granite_nar/graphs.h"

namespace {

namespace gn = velora::granite_nar;
using Ids = std::vector<int32_t>;

TEST(GraniteNarDraft, CaptureMappingOfLayerIndices) {
    struct Case {
        Ids indices;
        int32_t n_layers;
        Ids blocks;
    } cases[] = {
        {{-1}, 4, {3}},             // the last block
        {{0}, 4, {0}},              // 0 and 1 both name block 0
        {{1}, 4, {0}},              //
        {{2, 4, -2}, 4, {1, 3, 2}}, // k >= 1 is block k - 1, k < 0 counts from the end
        {{5}, 4, {4}},              // beyond the last block: no capture, the build refuses
    };
    for (const Case &c : cases)
        EXPECT_EQ(gn::capture_blocks(c.indices, c.n_layers), c.blocks) << c.indices.front();
}

TEST(GraniteNarDraft, PositionRowsAndLastBlockMask) {
    // Entry k is M + C - 1 - k: key offsets C - 1 down to -(C - 1) around the table's centre M.
    EXPECT_EQ(gn::precompute_pos_rows(3, 16), (Ids{18, 17, 16, 15, 14}));
    EXPECT_EQ(gn::precompute_pos_rows(1, 4), (Ids{4}));
    const float inf = -std::numeric_limits<float>::infinity();
    struct Case {
        int32_t C, r;
        int hidden_columns; // per row
    } cases[] = {{4, 4, 0}, {4, 0, 0}, {4, 1, 3}, {4, 3, 1}};
    for (const Case &c : cases) {
        const std::vector<float> m = gn::precompute_last_block_mask(c.C, c.r);
        ASSERT_EQ(m.size(), static_cast<size_t>(c.C * c.C));
        for (int row = 0; row < c.C; ++row)
            for (int col = 0; col < c.C; ++col) {
                const bool hidden = col >= c.C - c.hidden_columns;
                EXPECT_EQ(m[static_cast<size_t>(row * c.C + col)], hidden ? inf : 0.0f) << c.r << " " << row;
            }
    }
}

TEST(GraniteNarDraft, WindowIdsCollapseToTheDraft) {
    const float on = 0.5f;
    struct Case {
        const char *what;
        Ids ids;
        std::vector<float> masses;
        int32_t blank;
        Ids draft;
    } cases[] = {
        {"repeats collapse, a blank separates, ids one down for blank 0",
         {5, 5, 0, 5, 7},
         {on, on, on, on, on},
         0,
         {4, 4, 6}},
        {"a mass of exactly 1e-9 is blank", {5, 6, 6}, {on, 1e-9f, on}, 0, {4, 5}},
        {"a massless window separates repeats", {5, 5, 5}, {on, 0.0f, on}, 0, {4, 4}},
        {"a blank id other than 0 keeps the ids", {3, 9, 9, 2}, {on, on, on, on}, 9, {3, 2}},
        {"all blank", {0, 0}, {on, on}, 0, {}},
        {"no windows", {}, {}, 0, {}},
    };
    for (const Case &c : cases) {
        Ids draft = {99};
        EXPECT_TRUE(gn::collapse_bpe_window_ids(c.ids, c.masses, c.blank, draft)) << c.what;
        EXPECT_EQ(draft, c.draft) << c.what;
    }
    Ids draft = {99};
    EXPECT_FALSE(gn::collapse_bpe_window_ids({1, 2}, {on}, 0, draft));
    EXPECT_TRUE(draft.empty());
}

TEST(GraniteNarDraft, InsertionSlots) {
    const int32_t f = 100;
    struct Case {
        Ids draft;
        Ids slots;
    } cases[] = {
        {{}, {f, f, f, f, f, f, f, f}},
        {{7, 8}, {f, 7, f, 8, f, f, f, f}},
        {{1, 2, 3}, {f, 1, f, 2, f, 3, f, f}},
        {{1, 2, 3, 4}, {f, 1, f, 2, f, 3, f, 4, f}},
        {{1, 2, 3, 4, 5}, {f, 1, f, 2, f, 3, f, 4, f, 5, f}},
    };
    for (const Case &c : cases) {
        Ids slots;
        gn::add_insertion_slots(c.draft, f, slots);
        EXPECT_EQ(slots, c.slots) << c.draft.size();
    }
}

TEST(GraniteNarDraft, DecoderIdsCollapseAndDropTheEnd) {
    const int32_t e = 9, a = 1, b = 2;
    struct Case {
        Ids ids;
        Ids out;
    } cases[] = {
        {{a, a, e, a, b, b, e}, {a, a, b}},
        {{e, e, e}, {}},
        {{a, b, a}, {a, b, a}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        Ids out = {42};
        gn::collapse_drop_eos(c.ids, e, out);
        EXPECT_EQ(out, c.out);
        // The same ids as the arg-max of one-hot logits rows.
        std::vector<float> logits(c.ids.size() * 10, 0.0f);
        for (size_t p = 0; p < c.ids.size(); ++p)
            logits[p * 10 + static_cast<size_t>(c.ids[p])] = 1.0f;
        gn::argmax_collapse_drop_eos(logits.data(), 10, static_cast<int32_t>(c.ids.size()), e, out);
        EXPECT_EQ(out, c.out);
    }
    // Ties go to the lowest index; a vocabulary under 2 always gives id 0.
    const std::vector<float> tie = {0.0f, 3.0f, 3.0f, 1.0f};
    Ids out;
    gn::argmax_collapse_drop_eos(tie.data(), 4, 1, e, out);
    EXPECT_EQ(out, (Ids{1}));
    const std::vector<float> single = {5.0f, 7.0f};
    gn::argmax_collapse_drop_eos(single.data(), 1, 2, e, out);
    EXPECT_EQ(out, (Ids{0}));
}

} // namespace
