// The moonshine weight catalog: tensor handles into the weight context, bound and checked by name,
// type and shape.
#pragma once

#include <vector>

#include "arch/moonshine/hparams.h"
#include "common/moonshine_decoder/encoder_block.h"
#include "common/moonshine_decoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace moonshine {

// An encoder block: the moonshine kit's.
using MoonshineEncBlock = moonshine_decoder::EncoderBlock;

// A decoder block: the moonshine decoder kit's.
using MoonshineDecBlock = moonshine_decoder::DecoderBlock;

// Every moonshine layer norm is weight-only; the first stem convolution has no bias.
struct MoonshineWeights {
    ggml_tensor *conv0_w = nullptr;
    ggml_tensor *conv1_w = nullptr;
    ggml_tensor *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr;
    ggml_tensor *conv2_b = nullptr;
    ggml_tensor *groupnorm_w = nullptr;
    ggml_tensor *groupnorm_b = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor *token_embd = nullptr; // also the output projection
    ggml_tensor *dec_final_norm_w = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

// Binds every tensor in catalog order: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD at the first rejected tensor.
velora_status build_moonshine_weights(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w);

} // namespace moonshine
} // namespace velora
