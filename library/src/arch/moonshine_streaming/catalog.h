// The moonshine_streaming weight catalog: tensor handles into the weight context, bound and checked
// by name, type and shape.
#pragma once

#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "common/moonshine_decoder/encoder_block.h"
#include "common/moonshine_decoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace moonshine_streaming {

// An encoder block: the moonshine kit's.
using MoonshineStreamingEncBlock = moonshine_decoder::EncoderBlock;

// A decoder block: the moonshine decoder kit's.
using MoonshineStreamingDecBlock = moonshine_decoder::DecoderBlock;

struct MoonshineStreamingWeights {
    ggml_tensor *comp_log_k = nullptr; // [1]
    ggml_tensor *frame_proj_w = nullptr;
    ggml_tensor *conv1_w = nullptr;
    ggml_tensor *conv1_b = nullptr;
    ggml_tensor *conv2_w = nullptr;
    ggml_tensor *conv2_b = nullptr;
    ggml_tensor *enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor *pos_emb_w = nullptr;
    ggml_tensor *adapter_proj_w = nullptr; // NULL without adapter_has_proj
    ggml_tensor *token_embd = nullptr;
    ggml_tensor *dec_final_norm_w = nullptr;
    ggml_tensor *lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

// Binds every tensor in catalog order: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD at the first rejected tensor.
velora_status build_moonshine_streaming_weights(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                                MoonshineStreamingWeights &w);

// The decoder kit's view of the weights (the separate head) and of the hyper-parameters.
moonshine_decoder::DecoderWeights decoder_weights(const MoonshineStreamingWeights &w);
moonshine_decoder::DecoderConfig decoder_config(const MoonshineStreamingHParams &hp);

} // namespace moonshine_streaming
} // namespace velora
