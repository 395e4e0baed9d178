// The funasr_nano tensor catalogue: the SAN-M encoder, the adaptor (two linear layers and transformer
// blocks) and the causal-LM decoder under "dec.layers.%d.", bound with type and shape checks, and the
// decoder view the kit's graphs read.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/funasr_nano/hparams.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "common/nn/transformer_block.h"
#include "common/sanm_encoder/weights.h"
#include "velora.h"

struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace funasr_nano {

using EncBlock = sanm::SanmBlockView;
using DecBlock = llm::DecoderBlock;

using AdaptorBlock = TransformerBlock;

struct FunAsrNanoWeights {
    sanm_encoder::EncoderWeights encoder;
    ggml_tensor *linear1_w = nullptr; // [encoder_dim, pre_ffn_dim]
    ggml_tensor *linear1_b = nullptr;
    ggml_tensor *linear2_w = nullptr; // [pre_ffn_dim, llm_dim]
    ggml_tensor *linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
    ggml_tensor *token_embd = nullptr; // [hidden, vocab], also the output head
    std::vector<DecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// 1 without a context, 4 at the first refused tensor.
velora_status build_funasr_nano_weights(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w);

// The 13 tensors of one encoder block under `prefix`: 0 or 4.
velora_status load_enc_block(ggml_context *ctx, const char *prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                             int64_t kernel_size, EncBlock &block);

// The decoder geometry the binder and the gate/up packer take.
llm::DecoderShape decoder_shape(const FunAsrNanoHParams &hp);

// The decoder as the kit's graphs see it (tied head, packed gate/up).
llm::DecoderView decoder_view(const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp);

} // namespace funasr_nano
} // namespace velora
