/*
 * Folds on the host: the statistics are read back from their tensors, combined per channel on the
 * CPU, and the results uploaded into tensors allocated here. The overload over blocks only gathers
 * slot pointers and hands them to the overload over slots. That one checks every input before it
 * creates anything, so a list refused for its statistics leaves slots and outputs untouched.
 */
#include "common/fastconformer/batch_norm_fold.h"

#include <cmath>

#include "log.h"

namespace velora {
namespace fastconformer {
namespace {

// A longer tensor passes too, because the fold reads just the first `width` values.
bool statistic_fits(const ggml_tensor *t, int64_t width) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_nelements(t) >= width;
}

} // namespace

velora_status fuse_conformer_bn_core(const std::vector<BatchNormSlots> &norms, int64_t width, ggml_backend_t backend,
                                     float eps, const char *caller, ggml_context *&ctx_out,
                                     ggml_backend_buffer_t &buffer_out) {
    if (norms.empty()) return VELORA_OK;
    for (const BatchNormSlots &n : norms) {
        if (statistic_fits(n.gamma, width) && statistic_fits(n.beta, width) && statistic_fits(n.mean, width) &&
            statistic_fits(n.var, width) && n.scale != nullptr && n.shift != nullptr)
            continue;
        log_msg(VELORA_LOG_ERROR, "%s: batch-norm statistics missing or shorter than %lld F32 values", caller,
                static_cast<long long>(width));
        return VELORA_ERR_GGUF_LOAD;
    }
    // With no_alloc the context holds tensor descriptors only, two per norm: 17 norms reserve 34
    // overheads plus 256 bytes.
    ggml_init_params ip = {2 * norms.size() * ggml_tensor_overhead() + 256, nullptr, /*no_alloc=*/true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    for (const BatchNormSlots &n : norms) {
        *n.scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
        *n.shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    }
    // Must follow the loop above, since it allocates the tensors that exist in ctx at this moment.
    ggml_backend_buffer_t buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, backend) : nullptr;
    if (buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: batch-norm fold buffer allocation failed", caller);
        // The slots point into ctx, so they are cleared before it is freed; otherwise they would
        // dangle.
        for (const BatchNormSlots &n : norms)
            *n.scale = *n.shift = nullptr;
        ggml_free(ctx);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    ctx_out = ctx;
    buffer_out = buffer;
    std::vector<float> gamma(width), beta(width), mean(width), var(width), scale(width), shift(width);
    const size_t bytes = static_cast<size_t>(width) * sizeof(float);
    for (const BatchNormSlots &n : norms) {
        ggml_backend_tensor_get(n.gamma, gamma.data(), 0, bytes);
        ggml_backend_tensor_get(n.beta, beta.data(), 0, bytes);
        ggml_backend_tensor_get(n.mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(n.var, var.data(), 0, bytes);
        for (int64_t i = 0; i < width; ++i) {
            // With gamma 2, var 4, beta 1, mean 3 and a negligible eps, scale is 1 and shift is
            // -2.
            scale[i] = gamma[i] / std::sqrt(var[i] + eps);
            shift[i] = beta[i] - mean[i] * scale[i];
        }
        ggml_backend_tensor_set(*n.scale, scale.data(), 0, bytes);
        ggml_backend_tensor_set(*n.shift, shift.data(), 0, bytes);
    }
    return VELORA_OK;
}

velora_status fuse_conformer_bn_core(std::vector<Block> &blocks, int64_t width, ggml_backend_t backend, float eps,
                                     const char *caller, ggml_context *&ctx_out, ggml_backend_buffer_t &buffer_out) {
    std::vector<BatchNormSlots> norms;
    norms.reserve(blocks.size());
    for (Block &b : blocks)
        norms.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    return fuse_conformer_bn_core(norms, width, backend, eps, caller, ctx_out, buffer_out);
}

} // namespace fastconformer
} // namespace velora
