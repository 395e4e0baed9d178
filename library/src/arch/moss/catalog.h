// The moss tensor catalog: the whisper-style encoder, the adaptor and the Qwen3 decoder, bound with
// type and shape checks, and the decoder as the audio-LLM kit's graphs see it.
#pragma once

#include <vector>

#include "arch/moss/hparams.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "common/whisper_encoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace moss {

struct MossAdaptor {
    ggml_tensor *fc1_w = nullptr; // [input_dim, H]
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr; // [H, H]
    ggml_tensor *fc2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr;
    ggml_tensor *norm_out_b = nullptr;
};

struct MossWeights {
    whisper_encoder::EncoderWeights encoder; // its front-end tables stay NULL
    MossAdaptor adaptor;
    ggml_tensor *token_embd = nullptr; // [H, V], also the output head
    std::vector<llm::DecoderBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// The encoder's names in a moss file.
whisper_encoder::EncoderNames encoder_names();

// 1 without a context; 4 at the first tensor refused.
velora_status build_moss_weights(ggml_context *ctx, const MossHParams &hp, MossWeights &w);

llm::DecoderShape decoder_shape(const MossHParams &hp);
llm::DecoderView decoder_view(const MossWeights &w, const MossHParams &hp);

} // namespace moss
} // namespace velora
