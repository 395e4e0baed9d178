// The qwen3_asr weight catalog: tensor handles into the weight context, bound and checked by name,
// type and shape, and the decoder view the kit's graphs read.
#pragma once

#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "common/nn/transformer_block.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace qwen3_asr {

using QwenAsrEncBlock = TransformerBlock;

using QwenAsrDecBlock = llm::DecoderBlock;

struct QwenAsrWeights {
    ggml_tensor *conv_w[3] = {};
    ggml_tensor *conv_b[3] = {};
    ggml_tensor *conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor *ln_post_w = nullptr;
    ggml_tensor *ln_post_b = nullptr;
    ggml_tensor *proj1_w = nullptr;
    ggml_tensor *proj1_b = nullptr;
    ggml_tensor *proj2_w = nullptr;
    ggml_tensor *proj2_b = nullptr;
    ggml_tensor *token_embd = nullptr; // also the output head
    std::vector<QwenAsrDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// Binds every tensor in catalog order: 1 for a NULL context, 4 at the first rejected tensor.
velora_status build_qwen3_asr_weights(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w);

// The decoder's sizes and constants, as bound, packed and viewed.
llm::DecoderShape decoder_shape(const QwenAsrHParams &hp);

// The decoder as the kit's graphs see it (tied head, packed gate/up).
llm::DecoderView decoder_view(const QwenAsrWeights &w, const QwenAsrHParams &hp);

} // namespace qwen3_asr
} // namespace velora
