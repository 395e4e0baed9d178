// The voxtral weight catalog: the whisper-style encoder, the two projector matrices and the causal
// decoder with its own output head, bound and checked by name, type and shape, and the decoder view
// the kit's graphs read.
#pragma once

#include <vector>

#include "arch/voxtral/hparams.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "common/whisper_encoder/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace voxtral {

using VoxtralEncBlock = whisper_encoder::EncoderBlock;
using VoxtralDecBlock = llm::DecoderBlock;

struct VoxtralWeights {
    whisper_encoder::EncoderWeights enc; // convolutions, positions, blocks, "enc.ln_post"
    ggml_tensor *proj1_w = nullptr;      // [d_model x downsample, hidden]
    ggml_tensor *proj2_w = nullptr;      // [hidden, hidden]
    ggml_tensor *token_embd = nullptr;
    ggml_tensor *output = nullptr; // "dec.output.weight", whatever the tie flag says
    std::vector<VoxtralDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// The encoder's tensor names and its refusal lines.
whisper_encoder::EncoderNames encoder_names();

// Binds every tensor in catalog order: 1 for a NULL context, 4 at the first rejected tensor.
velora_status build_voxtral_weights(ggml_context *ctx, const VoxtralHParams &hp, VoxtralWeights &w);

llm::DecoderShape decoder_shape(const VoxtralHParams &hp);

// The decoder as the kit's graphs see it: packed gate/up, the untied head.
llm::DecoderView decoder_view(const VoxtralWeights &w, const VoxtralHParams &hp);

} // namespace voxtral
} // namespace velora
