// The sensevoice tensor catalogue: CMVN vectors, the prefix table, the SAN-M encoder and the CTC head.
#pragma once

#include <cstdint>

#include "arch/sensevoice/hparams.h"
#include "common/sanm_encoder/weights.h"
#include "velora.h"

struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace sensevoice {

using SenseVoiceBlock = sanm::SanmBlockView;

struct SenseVoiceWeights {
    ggml_tensor *cmvn_shift = nullptr;   // [d_input]
    ggml_tensor *cmvn_scale = nullptr;   // [d_input]
    ggml_tensor *prefix_table = nullptr; // "enc.embed.weight", [d_input, 16]
    sanm_encoder::EncoderWeights encoder;
    ggml_tensor *ctc_w = nullptr; // [d_model, V]
    ggml_tensor *ctc_b = nullptr; // [V]
};

// 1 without a context; 4 before the vocabulary size is known or at the first refused tensor.
velora_status build_sensevoice_weights(ggml_context *ctx, const SenseVoiceHParams &hp, SenseVoiceWeights &w);

// The 13 tensors of one block under `prefix`: 0 or 4.
velora_status load_block(ggml_context *ctx, const char *prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                         int64_t kernel_size, SenseVoiceBlock &block);

} // namespace sensevoice
} // namespace velora
