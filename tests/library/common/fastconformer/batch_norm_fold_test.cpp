// The batch-norm fold: per channel scale = gamma / sqrt(var + eps) and shift = beta - mean * scale
// under the epsilon the caller names, statistics that cannot be read refused before anything is made.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/fastconformer/batch_norm_fold.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

namespace fc = velora::fastconformer;

// Channels per block, and the default width that fold passes on, so a statistic built with length
// k_width - 1 falls one value short of it.
constexpr int64_t k_width = 3;

// Four statistics per block in a host buffer on the CPU backend.
struct Statistics {
    // Creates the four tensors of each block in one context and then gives them memory together;
    // their contents are undefined until set writes them. The type and length are parameters so
    // that a case can build tensors the fold has to refuse.
    Statistics(size_t n_blocks, int64_t length, ggml_type type = GGML_TYPE_F32) {
        backend = ggml_backend_cpu_init();
        // The context holds tensor headers only (no_alloc is true): four per block, so 2 blocks
        // ask for 8 headers plus 256 bytes of slack. The data comes from the backend buffer
        // allocated below.
        ggml_init_params ip = {4 * n_blocks * ggml_tensor_overhead() + 256, nullptr, true};
        ctx = ggml_init(ip);
        blocks.resize(n_blocks);
        for (fc::Block &b : blocks)
            for (ggml_tensor **t : {&b.bn_w, &b.bn_b, &b.bn_mean, &b.bn_var})
                *t = ggml_new_tensor_1d(ctx, type, length);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    }
    // A refused or empty fold leaves both fold handles null, hence the two checks. The backend
    // goes last because the buffers were allocated from it.
    ~Statistics() {
        if (fold_buffer != nullptr) ggml_backend_buffer_free(fold_buffer);
        if (fold_ctx != nullptr) ggml_free(fold_ctx);
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    // Copies raw floats, with the byte count taken from each vector, so the block's tensors must
    // be F32 and at least as long as the vectors. The refusal cases never call it.
    void set(size_t block, const std::vector<float> &gamma, const std::vector<float> &beta,
             const std::vector<float> &mean, const std::vector<float> &var) {
        fc::Block &b = blocks[block];
        ggml_backend_tensor_set(b.bn_w, gamma.data(), 0, gamma.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_b, beta.data(), 0, beta.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_mean, mean.data(), 0, mean.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_var, var.data(), 0, var.size() * sizeof(float));
    }
    // The fold writes its results in two places: bn_scale and bn_shift of each block, and the
    // context and buffer that own them, which this struct then frees.
    velora_status fold(float eps, int64_t width = k_width) {
        return fc::fuse_conformer_bn_core(blocks, width, backend, eps, "test", fold_ctx, fold_buffer);
    }
    // The byte count assumes 4-byte elements, so the tensor must be F32.
    static std::vector<float> read(const ggml_tensor *t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    ggml_backend_t backend = nullptr;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<fc::Block> blocks;
    ggml_context *fold_ctx = nullptr;
    ggml_backend_buffer_t fold_buffer = nullptr;
};

TEST(ConformerBatchNormFold, ScaleAndShiftUseTheGivenEpsilon) {
    const std::vector<float> gamma = {2.0f, -1.0f, 0.5f}, beta = {0.5f, 1.0f, -2.0f};
    const std::vector<float> mean = {1.0f, -3.0f, 0.0f}, var = {0.0f, 3.0f, 1e-3f};
    // A zero and a tiny variance make the two epsilons give visibly different folds.
    for (const float eps : {1e-5f, 1e-3f}) {
        Statistics s(2, k_width);
        s.set(0, gamma, beta, mean, var);
        // The second block reuses the vectors in other roles with unit variance, so its first
        // scale is about 0.5 where the first block's is in the tens or hundreds; a pair shared
        // between blocks could not match both.
        s.set(1, beta, gamma, var, {1.0f, 1.0f, 1.0f});
        ASSERT_EQ(s.fold(eps), VELORA_OK) << eps;
        ASSERT_NE(s.fold_ctx, nullptr);
        const std::vector<float> scale = Statistics::read(s.blocks[0].bn_scale);
        const std::vector<float> shift = Statistics::read(s.blocks[0].bn_shift);
        for (size_t i = 0; i < 3; ++i) {
            // For channel 0 at eps 1e-5 this is 2 / sqrt(1e-5), about 632.5, and the shift is 0.5
            // - 1 * 632.5 = -632; at eps 1e-3 the scale drops to about 63.2.
            const float want = gamma[i] / std::sqrt(var[i] + eps);
            EXPECT_FLOAT_EQ(scale[i], want) << "eps " << eps << " channel " << i;
            EXPECT_FLOAT_EQ(shift[i], beta[i] - mean[i] * want) << "eps " << eps << " channel " << i;
        }
        // Every block gets its own pair.
        const std::vector<float> scale1 = Statistics::read(s.blocks[1].bn_scale);
        EXPECT_FLOAT_EQ(scale1[0], beta[0] / std::sqrt(1.0f + eps));
        EXPECT_NE(s.blocks[0].bn_scale, s.blocks[1].bn_scale);
    }
}

// An empty block list is a success, not a refusal, and still leaves the output handles null.
TEST(ConformerBatchNormFold, NoBlocksMakesNothing) {
    Statistics s(0, k_width);
    EXPECT_EQ(s.fold(1e-5f), VELORA_OK);
    EXPECT_EQ(s.fold_ctx, nullptr);
    EXPECT_EQ(s.fold_buffer, nullptr);
}

TEST(ConformerBatchNormFold, UnreadableStatisticsAreRefused) {
    struct Case {
        const char *name;
        int64_t length;
        ggml_type type;
        bool drop_var;
    };
    const Case cases[] = {
        {"shorter than the width", k_width - 1, GGML_TYPE_F32, false},
        {"not F32", k_width, GGML_TYPE_F16, false},
        {"a statistic missing (a layer-norm block)", k_width, GGML_TYPE_F32, true},
    };
    for (const Case &c : cases) {
        Statistics s(2, c.length, c.type);
        // Only the second block loses its variance. The first is complete, so its bn_scale staying
        // null shows that the blocks are checked before any of them is written. The dropped tensor
        // still belongs to the context.
        if (c.drop_var) s.blocks[1].bn_var = nullptr;
        EXPECT_EQ(s.fold(1e-5f), VELORA_ERR_GGUF_LOAD) << c.name;
        EXPECT_EQ(s.fold_ctx, nullptr) << c.name;
        EXPECT_EQ(s.blocks[0].bn_scale, nullptr) << c.name;
    }
}

} // namespace
