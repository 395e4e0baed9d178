// The tensors of a SAN-M encoder: the projection block "enc.encoders0.0", the main stack
// "enc.encoders.%d" with "enc.after_norm", and the second stack "enc.tp_encoders.%d" with
// "enc.tp_norm", bound with type and shape checks.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog_binder.h"
#include "common/nn/san_m.h"
#include "common/sanm_encoder/keys.h"
#include "velora.h"

namespace velora {
namespace sanm_encoder {

// Tensors a block holds.
constexpr int64_t k_block_tensors = 13;

struct EncoderWeights {
    sanm::SanmBlockView first;               // d_in = d_input
    std::vector<sanm::SanmBlockView> blocks; // n_blocks - 1
    ggml_tensor *after_norm_w = nullptr;
    ggml_tensor *after_norm_b = nullptr;
    std::vector<sanm::SanmBlockView> tp_blocks;
    ggml_tensor *tp_norm_w = nullptr;
    ggml_tensor *tp_norm_b = nullptr;
};

// The 13 tensors under `prefix`: norms and biases F32, the four products matrix types, the FSMN
// kernel F32 or F16 [kernel_size, 1, d_model].
void bind_block(catalog::Binder &b, const char *prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                int64_t kernel_size, sanm::SanmBlockView &block);

// bind_block on a binder of its own under `family`: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD after the binder's line for a missing or ill-typed tensor, else VELORA_OK.
velora_status load_block(ggml_context *ctx, const char *family, const char *prefix, int64_t d_in, int64_t d_model,
                         int64_t d_ff, int64_t kernel_size, sanm::SanmBlockView &block);

// Every encoder tensor in catalogue order. Block counts the file cannot hold are refused (a line
// under `family`) before any block record is made; false at the first refusal.
bool bind_encoder(catalog::Binder &b, ggml_context *ctx, const char *family, const EncoderHParams &hp,
                  EncoderWeights &w);

} // namespace sanm_encoder
} // namespace velora
