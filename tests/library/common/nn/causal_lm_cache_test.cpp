// KV cache creation, growth and release; the prompt context and chunk rules; the prefill mask; the
// gate+up packing with and without aliasing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/nn/causal_lm.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace {

namespace lm = velora::causal_lm;

// Fixture that gives a test its own CPU backend. Buffers allocated from backend_ have to be
// released before TearDown frees it, which is why the tests below free their caches and handles
// inside the test body.
class CpuBackend : public testing::Test {
  protected:
    void SetUp() override { backend_ = ggml_backend_cpu_init(); }
    void TearDown() override { ggml_backend_free(backend_); }
    ggml_backend_t backend_ = nullptr;
};

struct PickCase {
    int32_t needed, max, want;
};

class PickContext : public testing::TestWithParam<PickCase> {};

// The table pins a growth rule with two regimes. Up to 4096 the wanted capacity is the next power
// of two starting at 1024 (1025 gives 2048, 3000 gives 4096); above that it is the next multiple
// of 4096 (4097 gives 8192, 8193 gives 12288). The result never exceeds max, even when max is
// below the 1024 minimum or not itself a round size.
TEST_P(PickContext, Capacity) {
    const PickCase c = GetParam();
    EXPECT_EQ(lm::pick_kv_cache_context(c.needed, c.max), c.want) << c.needed << " of " << c.max;
}

// Edge rows: 5000 would round to 8192 but is cut to the limit of 6000, and a zero or negative
// limit yields 0. The last row guards the arithmetic: 2147483000 rounded up to a multiple of 4096
// is 2147483648, one more than int32_t can hold, so the rounding must not wrap before the limit is
// applied.
INSTANTIATE_TEST_SUITE_P(Table, PickContext,
                         testing::Values(PickCase{1, 100000, 1024}, PickCase{1024, 100000, 1024},
                                         PickCase{1025, 100000, 2048}, PickCase{3000, 100000, 4096},
                                         PickCase{4096, 100000, 4096}, PickCase{4097, 100000, 8192},
                                         PickCase{8193, 100000, 12288}, PickCase{5000, 6000, 6000},
                                         PickCase{1, 500, 500}, PickCase{0, 100000, 1024}, PickCase{100, 0, 0},
                                         PickCase{100, -3, 0}, PickCase{2147483000, 2147483647, 2147483647}));

struct ChunkCase {
    const char *value; // NULL = unset
    int32_t want;
    // True when the value must be rejected with a warning; must stay false for a null value,
    // because the expected message is built from value.
    bool warns;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. The null
// check matters because streaming a null char pointer is undefined.
void PrintTo(const ChunkCase &c, std::ostream *os) { *os << (c.value != nullptr ? c.value : "unset"); }

class PrefillChunk : public testing::TestWithParam<ChunkCase> {};

// The variable is changed between calls within one process, so prefill_chunk_size() has to look at
// the environment again on a later call; a value cached from the first case would fail the next
// ones.
TEST_P(PrefillChunk, ValueOrDefault) {
    const ChunkCase c = GetParam();
    if (c.value == nullptr)
        unsetenv("VELORA_PREFILL_CHUNK");
    else
        setenv("VELORA_PREFILL_CHUNK", c.value, 1);
    velora_test::LogCapture log;
    EXPECT_EQ(lm::prefill_chunk_size(), c.want);
    if (c.warns) {
        // The three escaped bytes are the UTF-8 form of the dash in the message. The space after
        // \x94 ends the hex escape; a hex digit there would be read as part of it.
        const std::string msg =
            std::string("VELORA_PREFILL_CHUNK=") + c.value + " out of range (1..32768) \xE2\x80\x94 using 2048";
        EXPECT_TRUE(log.has(VELORA_LOG_WARNING, msg)) << msg;
    } else {
        // An accepted or absent value must log nothing at all, not merely no warning.
        EXPECT_TRUE(log.lines().empty());
    }
    // The environment outlives the test, so the variable is cleared for whatever runs next in this
    // process.
    unsetenv("VELORA_PREFILL_CHUNK");
}

// An empty string counts as unset and is silent, while "0" is an explicit bad value and warns.
// "12x" shows that trailing characters reject the whole value instead of yielding 12, and the
// twenty nines exceed 64 bits, so overflow must end in the default too.
INSTANTIATE_TEST_SUITE_P(Table, PrefillChunk,
                         testing::Values(ChunkCase{nullptr, 2048, false}, ChunkCase{"", 2048, false},
                                         ChunkCase{"512", 512, false}, ChunkCase{"1", 1, false},
                                         ChunkCase{"32768", 32768, false}, ChunkCase{"0", 2048, true},
                                         ChunkCase{"40000", 2048, true}, ChunkCase{"-5", 2048, true},
                                         ChunkCase{"abc", 2048, true}, ChunkCase{"12x", 2048, true},
                                         ChunkCase{"99999999999999999999", 2048, true}));

// Four cached positions plus a chunk of three fill the seven columns exactly. Row 0 sees columns 0
// to 4 and hides 5 and 6, row 1 hides column 6, and row 2 sees the full width.
TEST(PrefillChunkMask, RowsSeePrefixAndChunkUpToThemselves) {
    const int n_kv = 7, t = 3, past = 4;
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv * t));
    ASSERT_TRUE(lm::fill_prefill_chunk_mask(m.data(), n_kv, t, past));
    for (int i = 0; i < t; ++i)
        for (int j = 0; j < n_kv; ++j) {
            // The mask is stored row by row with n_kv entries per row, in half precision. Hidden
            // entries must be negative infinity, so the sign is checked as well: isinf alone would
            // accept positive infinity, which would favour a hidden position instead of removing
            // it.
            const float v = ggml_fp16_to_fp32(m[static_cast<size_t>(i * n_kv + j)]);
            if (j <= past + i)
                EXPECT_EQ(v, 0.0f) << i << "," << j;
            else
                EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << j;
        }
    // The last row of a full-width mask has no hidden entry.
    for (int j = 0; j < n_kv; ++j)
        EXPECT_EQ(ggml_fp16_to_fp32(m[static_cast<size_t>((t - 1) * n_kv + j)]), 0.0f);
}

TEST(PrefillChunkMask, BadGeometryRefused) {
    struct Bad {
        bool null_buffer;
        int n_kv, t, past;
    };
    std::vector<ggml_fp16_t> m(64);
    // Each entry breaks one condition: null buffer, no columns, no rows, negative past, and
    // finally past 2 plus chunk 3 needing 5 columns where 4 exist.
    for (const Bad b :
         {Bad{true, 4, 2, 0}, Bad{false, 0, 1, 0}, Bad{false, 4, 0, 0}, Bad{false, 4, 2, -1}, Bad{false, 4, 3, 2}}) {
        // A fresh capture per case keeps a message from an earlier case from satisfying this one.
        velora_test::LogCapture log;
        EXPECT_FALSE(lm::fill_prefill_chunk_mask(b.null_buffer ? nullptr : m.data(), b.n_kv, b.t, b.past));
        const std::string msg = "causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(b.n_kv) +
                                " T_chunk=" + std::to_string(b.t) + " n_past=" + std::to_string(b.past) + ")";
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, msg)) << msg;
    }
}

using KvCacheTest = CpuBackend;

// The sizes are n_ctx 8, head_dim 4, 2 heads and 3 layers, so a single cache holds 192 elements
// per tensor and the batched one 576 for 3 sequences.
TEST_F(KvCacheTest, InitSingleAndBatched) {
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        lm::KvCache c;
        ASSERT_TRUE(lm::kv_init(c, backend_, 8, 4, 2, 3, type));
        EXPECT_EQ(ggml_nelements(c.k), 8 * 4 * 2 * 3);
        EXPECT_EQ(c.k->type, type);
        EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
        EXPECT_STREQ(ggml_get_name(c.v), "kv_self_v");
        EXPECT_EQ(c.n_ctx, 8);
        EXPECT_EQ(c.n_seq, 1);
        // The buffer starts as 0xff so that the zeros found afterwards must have come from the
        // tensor; a read that copied nothing would fail.
        std::vector<uint8_t> bytes(ggml_nbytes(c.v), 0xff);
        ggml_backend_tensor_get(c.v, bytes.data(), 0, bytes.size());
        for (uint8_t b : bytes)
            ASSERT_EQ(b, 0);
        // free() has to reset the pointers as well as release the memory, since other code tells
        // an empty cache by its null members.
        c.free();
        EXPECT_EQ(c.k, nullptr);
        EXPECT_EQ(c.ctx, nullptr);
        EXPECT_EQ(c.buf, nullptr);

        lm::KvCache b;
        ASSERT_TRUE(lm::kv_init_batched(b, backend_, 8, 4, 2, 3, 3, type));
        EXPECT_EQ(ggml_nelements(b.k), 8 * 4 * 2 * 3 * 3);
        EXPECT_STREQ(ggml_get_name(b.v), "kv_self_v_batched");
        EXPECT_EQ(b.n_seq, 3);
        b.free();

        // A batch of one takes the plain tensor names, without the "_batched" suffix, and reports
        // n_seq 1 like a cache from kv_init.
        lm::KvCache one;
        ASSERT_TRUE(lm::kv_init_batched(one, backend_, 8, 4, 2, 3, 1, type));
        EXPECT_STREQ(ggml_get_name(one.k), "kv_self_k");
        EXPECT_EQ(one.n_seq, 1);
        one.free();
    }
}

// One cache object goes through the refusals in turn. Each must leave it empty, which the null
// checks at the end confirm, so there is nothing to free. The numbers 8 and 30 in the messages are
// the ggml_type values of Q8_0 and BF16.
TEST_F(KvCacheTest, InitRefusals) {
    velora_test::LogCapture log;
    lm::KvCache c;
    EXPECT_FALSE(lm::kv_init(c, backend_, 8, 4, 2, 3, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "causal_lm kv_init: unsupported kv_type=8"));
    EXPECT_FALSE(lm::kv_init_batched(c, backend_, 8, 4, 2, 3, 2, GGML_TYPE_BF16));
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "causal_lm kv_init_batched: unsupported kv_type=30"));
    // Sizes from a damaged header: refused, not passed to ggml.
    EXPECT_FALSE(lm::kv_init(c, backend_, 0, 4, 2, 3, GGML_TYPE_F32));
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR,
                        "causal_lm kv_init: bad geometry (n_ctx=0 head_dim=4 n_kv_heads=2 n_layers=3 n_seq=1)"));
    // The element count here is 2 to the power 122, far beyond 64 bits. The size check must detect
    // this without multiplying blindly, as a wrapped product could look like a small valid size.
    EXPECT_FALSE(lm::kv_init_batched(c, backend_, 1 << 30, 1 << 30, 1 << 30, 1 << 30, 4, GGML_TYPE_F32));
    EXPECT_FALSE(lm::kv_init(c, nullptr, 8, 4, 2, 3, GGML_TYPE_F32));
    EXPECT_EQ(c.k, nullptr);
    EXPECT_EQ(c.ctx, nullptr);
}

// Layers are the outermost dimension, so growing from 4 to 10 positions moves the start of layer 1
// from row 4 to row 10. The old contents therefore have to be copied layer by layer; one flat copy
// would keep only layer 0 in place.
TEST_F(KvCacheTest, GrowKeepsFilledPositions) {
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const int n_ctx = 4, hd = 2, kvh = 2, layers = 3, f = hd * kvh;
        lm::KvCache c;
        ASSERT_TRUE(lm::kv_init(c, backend_, n_ctx, hd, kvh, layers, type));
        const size_t es = ggml_element_size(c.k), n = static_cast<size_t>(ggml_nelements(c.k));
        std::vector<uint8_t> kpat(n * es), vpat(n * es);
        // Neither pattern contains 0, so a copied byte cannot be mistaken for cleared space. The
        // different offsets and periods expose a swap of k and v. An F32 tensor has 48 elements,
        // or 192 bytes, so neither pattern repeats within it and a shifted row shows up as well.
        for (size_t i = 0; i < kpat.size(); ++i) {
            kpat[i] = static_cast<uint8_t>(1 + i % 251);
            vpat[i] = static_cast<uint8_t>(2 + i % 239);
        }
        ggml_backend_tensor_set(c.k, kpat.data(), 0, kpat.size());
        ggml_backend_tensor_set(c.v, vpat.data(), 0, vpat.size());
        c.n_past = 3;
        // Set to a value other than n_past so that the test notices if growing carries one counter
        // into the other.
        c.n_pos = 5;
        ggml_context *old_ctx = c.ctx;
        ASSERT_TRUE(lm::kv_grow(c, backend_, 10, hd, kvh, layers));
        EXPECT_NE(c.ctx, old_ctx);
        EXPECT_EQ(c.n_ctx, 10);
        EXPECT_EQ(c.n_past, 3);
        EXPECT_EQ(c.n_pos, 5);
        EXPECT_EQ(c.k->type, type);
        std::vector<uint8_t> k2(ggml_nbytes(c.k)), v2(ggml_nbytes(c.v));
        ggml_backend_tensor_get(c.k, k2.data(), 0, k2.size());
        ggml_backend_tensor_get(c.v, v2.data(), 0, v2.size());
        const size_t row = static_cast<size_t>(f) * es;
        for (int l = 0; l < layers; ++l)
            for (int p = 0; p < 10; ++p)
                for (size_t b = 0; b < row; ++b) {
                    const size_t dst = (static_cast<size_t>(l) * 10 + p) * row + b;
                    const size_t src = (static_cast<size_t>(l) * n_ctx + p) * row + b;
                    // Position 3 held pattern bytes in the old cache but lies beyond n_past, so it
                    // must read as zero just like the new positions 4 to 9. As an example for F32,
                    // layer 1 position 0 is expected at byte 160 and comes from byte 64.
                    ASSERT_EQ(k2[dst], p < 3 ? kpat[src] : 0) << "layer " << l << " pos " << p;
                    ASSERT_EQ(v2[dst], p < 3 ? vpat[src] : 0) << "layer " << l << " pos " << p;
                }
        c.free();
        EXPECT_EQ(c.n_past, 0);
        EXPECT_EQ(c.n_pos, 0);
    }
}

// A refused growth must leave the cache usable as it was: same tensor, same capacity. Refused are
// an empty cache, a target equal to or below the current 8 positions, a head_dim that differs from
// the one used at creation, and a cache with more than one sequence.
TEST_F(KvCacheTest, GrowRefusals) {
    lm::KvCache empty;
    EXPECT_FALSE(lm::kv_grow(empty, backend_, 16, 2, 2, 1));

    lm::KvCache c;
    ASSERT_TRUE(lm::kv_init(c, backend_, 8, 2, 2, 1, GGML_TYPE_F32));
    ggml_tensor *k = c.k;
    EXPECT_FALSE(lm::kv_grow(c, backend_, 8, 2, 2, 1));
    EXPECT_FALSE(lm::kv_grow(c, backend_, 4, 2, 2, 1));
    {
        velora_test::LogCapture log;
        EXPECT_FALSE(lm::kv_grow(c, backend_, 16, 4, 2, 1)); // not the cache's geometry
        EXPECT_TRUE(log.contains("causal_lm kv_grow: geometry does not match the cache"));
    }
    EXPECT_EQ(c.k, k);
    EXPECT_EQ(c.n_ctx, 8);
    c.free();

    lm::KvCache b;
    ASSERT_TRUE(lm::kv_init_batched(b, backend_, 8, 2, 2, 1, 2, GGML_TYPE_F32));
    k = b.k;
    EXPECT_FALSE(lm::kv_grow(b, backend_, 16, 2, 2, 1));
    EXPECT_EQ(b.k, k);
    b.free();
}

// Weights laid out by a loader: one buffer holding gate/up pairs, optionally with filler between.
struct ModelWeights {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<lm::GateUpEntry> entries;
    // Each entry stores the address of its element here, so the vector gets its final size in the
    // initializer list and must not be resized later. The entries of a copied ModelWeights would
    // still point into the original.
    std::vector<ggml_tensor *> packed;

    ModelWeights(ggml_backend_t backend, int n_blocks, int hidden, int inter, bool filler,
                 ggml_type up_type = GGML_TYPE_F32)
        : packed(static_cast<size_t>(n_blocks), nullptr) {
        // The context holds tensor metadata only (no_alloc is true); the data goes into buf. Four
        // slots per block cover the two or three tensors created for it.
        ggml_init_params ip{static_cast<size_t>(4 * n_blocks) * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        for (int i = 0; i < n_blocks; ++i) {
            ggml_tensor *g = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, inter);
            // Tensors are laid out in creation order. Without filler, up starts right after the
            // 128 bytes of an 8 x 4 F32 gate; these 32 extra bytes break that adjacency.
            if (filler) ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
            ggml_tensor *u = ggml_new_tensor_2d(ctx, up_type, hidden, inter);
            entries.push_back({g, u, &packed[static_cast<size_t>(i)]});
        }
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        // With 32 elements per tensor, block 0 holds 0 to 31 and 50 to 81, and block 1 holds 100
        // to 131 and 150 to 181. The ranges do not overlap, so a mixed-up block or half is visible
        // in the values.
        for (size_t i = 0; i < entries.size(); ++i) {
            fill(entries[i].gate, 100.0f * static_cast<float>(i));
            fill(entries[i].up, 100.0f * static_cast<float>(i) + 50.0f);
        }
    }
    // A packed tensor that aliases this storage is invalid once the buffer is gone, so it must not
    // be read after this point.
    ~ModelWeights() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    static void fill(ggml_tensor *t, float base) {
        // Tensors of another type stay unfilled; they serve the type mismatch case, where the call
        // is refused.
        if (t->type != GGML_TYPE_F32) return;
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = base + static_cast<float>(i);
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    }
    // The packed weight holds gate rows, then up rows.
    void expect_packed() const {
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_NE(packed[i], nullptr);
            const size_t n = static_cast<size_t>(ggml_nelements(entries[i].gate));
            std::vector<float> got(2 * n);
            ggml_backend_tensor_get(packed[i], got.data(), 0, got.size() * 4);
            for (size_t j = 0; j < n; ++j) {
                // For block 1 and j = 3 this expects 103 in the gate half and, 32 elements later,
                // 153 in the up half. A failed ASSERT leaves this helper but not the calling test.
                ASSERT_EQ(got[j], 100.0f * static_cast<float>(i) + static_cast<float>(j));
                ASSERT_EQ(got[n + j], 100.0f * static_cast<float>(i) + 50.0f + static_cast<float>(j));
            }
        }
    }
};

using PackGateUp = CpuBackend;

TEST_F(PackGateUp, AdjacentPairsAliasTheModelStorage) {
    // A value inherited from the shell would turn aliasing off and change the path under test.
    unsetenv("VELORA_NO_GATE_UP_ALIAS");
    ModelWeights w(backend_, 2, 8, 4, false);
    lm::PackedGateUpHandles h;
    velora_test::LogCapture log;
    ASSERT_EQ(lm::pack_gate_up(backend_, 8, 4, w.entries, h, "fam"), VELORA_OK);
    // No buffer means no second copy of the weights: the packed tensor is a view over gate and up
    // together, with 4 + 4 = 8 rows starting at the gate's data.
    EXPECT_EQ(h.buf, nullptr);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(w.packed[i]->data, w.entries[i].gate->data);
        EXPECT_EQ(w.packed[i]->ne[0], 8);
        EXPECT_EQ(w.packed[i]->ne[1], 8);
    }
    w.expect_packed();
    // Two blocks of 256 bytes are 512 bytes, which the message rounds to 0.0 MiB.
    EXPECT_TRUE(log.has(VELORA_LOG_INFO, "fam: gate+up aliased for 2/2 blocks (0.0 MiB not duplicated)"));
    h.free();
    EXPECT_EQ(h.ctx, nullptr);
}

TEST_F(PackGateUp, SeparatedPairsAreCopied) {
    unsetenv("VELORA_NO_GATE_UP_ALIAS");
    ModelWeights w(backend_, 2, 8, 4, true);
    lm::PackedGateUpHandles h;
    velora_test::LogCapture log;
    ASSERT_EQ(lm::pack_gate_up(backend_, 8, 4, w.entries, h, "fam"), VELORA_OK);
    ASSERT_NE(h.buf, nullptr);
    // The ggml scheduler uses this mark to run operations on the backend that holds their weights,
    // so a copied buffer needs it.
    EXPECT_EQ(ggml_backend_buffer_get_usage(h.buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    w.expect_packed();
    EXPECT_TRUE(log.has(VELORA_LOG_INFO, "fam: gate+up packed by copying (2 blocks; up does not follow gate x2)"));
    h.free();
}

TEST_F(PackGateUp, SwitchDisablesAliasing) {
    setenv("VELORA_NO_GATE_UP_ALIAS", "1", 1);
    // The pairs are adjacent here, so the switch is the sole reason for copying, and the log must
    // name it instead of the layout.
    ModelWeights w(backend_, 3, 8, 4, false);
    lm::PackedGateUpHandles h;
    velora_test::LogCapture log;
    ASSERT_EQ(lm::pack_gate_up(backend_, 8, 4, w.entries, h, "fam"), VELORA_OK);
    unsetenv("VELORA_NO_GATE_UP_ALIAS");
    w.expect_packed();
    EXPECT_TRUE(
        log.has(VELORA_LOG_INFO, "fam: gate+up packed by copying (3 blocks; disabled by VELORA_NO_GATE_UP_ALIAS x3)"));
    h.free();
}

TEST_F(PackGateUp, MixedBlocksReportAliasedAndCopied) {
    unsetenv("VELORA_NO_GATE_UP_ALIAS");
    ModelWeights a(backend_, 1, 8, 4, false);
    ModelWeights b(backend_, 1, 8, 4, true);
    // The entries keep their output pointers into a.packed and b.packed, so one call over two
    // separately allocated models fills both, and each can check its own result.
    std::vector<lm::GateUpEntry> entries = {a.entries[0], b.entries[0]};
    lm::PackedGateUpHandles h;
    velora_test::LogCapture log;
    ASSERT_EQ(lm::pack_gate_up(backend_, 8, 4, entries, h, "fam"), VELORA_OK);
    a.expect_packed();
    b.expect_packed();
    EXPECT_TRUE(
        log.has(VELORA_LOG_INFO,
                "fam: gate+up aliased for 1/2 blocks (0.0 MiB not duplicated); copied up does not follow gate x1"));
    h.free();
}

TEST_F(PackGateUp, MalformedEntries) {
    velora_test::LogCapture log;
    lm::PackedGateUpHandles h;
    std::vector<lm::GateUpEntry> none;
    EXPECT_EQ(lm::pack_gate_up(backend_, 8, 4, none, h, "fam"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: pack_gate_up invalid args (hidden=8 intermediate=4 n=0)"));
    {
        ModelWeights w(backend_, 1, 8, 4, false);
        EXPECT_EQ(lm::pack_gate_up(nullptr, 8, 4, w.entries, h, "fam"), VELORA_ERR_GGUF_LOAD);
        EXPECT_EQ(lm::pack_gate_up(backend_, 0, 4, w.entries, h, "fam"), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: pack_gate_up invalid args (hidden=0 intermediate=4 n=1)"));
    }
    {
        ModelWeights w(backend_, 2, 8, 4, false);
        // Entry 0 is still valid, yet the call as a whole must fail and name the index of the
        // broken entry.
        w.entries[1].up = nullptr;
        EXPECT_EQ(lm::pack_gate_up(backend_, 8, 4, w.entries, h, "fam"), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: pack_gate_up entry 1 has null member"));
        h.free();
    }
    {
        ModelWeights w(backend_, 1, 8, 4, false, GGML_TYPE_F16);
        EXPECT_EQ(lm::pack_gate_up(backend_, 8, 4, w.entries, h, "fam"), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"));
        h.free();
    }
    {
        ModelWeights w(backend_, 1, 8, 4, false);
        // The packed tensor for 5 rows per half would need 8 x 10 x 4 = 320 bytes, while gate and
        // up provide 128 each. The sizes must match before any data is joined.
        EXPECT_EQ(lm::pack_gate_up(backend_, 8, 5, w.entries, h, "fam"), VELORA_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "fam: pack_gate_up entry 0 size mismatch (320 vs 128 + 128)"));
        h.free();
    }
}

} // namespace
