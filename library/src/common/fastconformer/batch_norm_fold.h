// The convolution module's batch norm folded at load into one scale and one shift per channel:
// scale = gamma / sqrt(var + eps), shift = beta - mean * scale, so that the blocks apply
// x * scale + shift in place of the four statistics.
#pragma once

#include <cstdint>
#include <vector>

#include "common/fastconformer/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace fastconformer {

// The four statistics of one batch norm (F32 vectors of the fold's width, bound with their shapes
// checked) and the slots that receive its folded scale and shift.
struct BatchNormSlots {
    ggml_tensor *gamma = nullptr, *beta = nullptr, *mean = nullptr, *var = nullptr;
    ggml_tensor **scale = nullptr, **shift = nullptr;
};

// Folds every batch norm into two new F32 tensors of `width` values, made in a new context and
// allocated in one buffer on `backend`, both handed to the caller: VELORA_OK (nothing made for an
// empty list); VELORA_ERR_GGUF_LOAD when a statistic is absent, not F32 or shorter than `width`
// (nothing made); VELORA_ERR_OUT_OF_MEMORY when the tensors cannot be made, every slot then left
// NULL. Refusals are logged under `caller`.
velora_status fuse_conformer_bn_core(const std::vector<BatchNormSlots> &norms, int64_t width, ggml_backend_t backend,
                                     float eps, const char *caller, ggml_context *&ctx_out,
                                     ggml_backend_buffer_t &buffer_out);

// The same over the blocks' bn_w, bn_b, bn_mean and bn_var into their bn_scale and bn_shift.
velora_status fuse_conformer_bn_core(std::vector<Block> &blocks, int64_t width, ggml_backend_t backend, float eps,
                                     const char *caller, ggml_context *&ctx_out, ggml_backend_buffer_t &buffer_out);

} // namespace fastconformer
} // namespace velora
