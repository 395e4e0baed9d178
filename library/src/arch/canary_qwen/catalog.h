// The canary_qwen weight catalog: the FastConformer encoder, the perception projection and the
// causal-LM decoder, bound and checked by name, type and shape, and the decoder as the kit's graphs
// read it.
#pragma once

#include <vector>

#include "arch/canary_qwen/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace canary_qwen {

using EncBlockSlots = fastconformer::Block;
using DecBlockSlots = llm::DecoderBlock;

struct CanaryQwenWeights {
    fastconformer::EncoderWeights encoder; // pre-encoder and blocks
    ggml_tensor *proj_w = nullptr;         // "enc.proj.weight" [d, P]
    ggml_tensor *proj_b = nullptr;         // "enc.proj.bias" [P]
    ggml_tensor *token_embd = nullptr;     // also the output head
    std::vector<DecBlockSlots> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// Binds every tensor in catalog order (pre-encoder, encoder blocks, projection, decoder): 1 for a
// NULL context, 4 at the first rejected tensor.
velora_status build_canary_qwen_weights(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenWeights &w);

// The decoder's sizes and constants, as bound, packed and viewed.
llm::DecoderShape decoder_shape(const CanaryQwenHParams &hp);

// The decoder with the token embedding as its head (also when the file says the head is not tied).
llm::DecoderView decoder_view(const CanaryQwenWeights &w, const CanaryQwenHParams &hp);

} // namespace canary_qwen
} // namespace velora
