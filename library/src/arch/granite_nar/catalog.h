// The granite_speech_nar weight catalog: the conformer encoder (the shared granite encoder under this
// family's names) with its BPE head, the windowed projector and the language model, bound and checked
// by name, type and shape.
#pragma once

#include <vector>

#include "arch/granite_nar/hparams.h"
#include "common/granite_conformer/encoder.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace granite_nar {

struct GraniteNarProjBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

using GraniteNarDecBlock = llm::DecoderBlock;

struct GraniteNarWeights {
    granite_conformer::EncoderWeights enc;          // input linear, CTC projection and bypass, blocks
    ggml_tensor *bpe_w = nullptr, *bpe_b = nullptr; // NULL without a BPE head
    std::vector<ggml_tensor *> layer_norm_w, layer_norm_b;
    ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
    ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
    ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;
    ggml_tensor *query = nullptr;            // [N, block_size / downsample_rate, 1]
    ggml_tensor *window_positions = nullptr; // [N, block_size, 1]
    std::vector<GraniteNarProjBlock> proj_blocks;
    ggml_tensor *token_embd = nullptr;
    std::vector<GraniteNarDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
};

// The encoder geometry the shared conformer reads (its concatenation list unused).
granite_conformer::EncoderGeometry encoder_geometry(const GraniteNarHParams &hp);

// Binds the catalog in order: 1 for a NULL context, 4 at the first rejected tensor.
velora_status build_granite_nar_weights(ggml_context *ctx, const GraniteNarHParams &hp, GraniteNarWeights &w);

llm::DecoderShape decoder_shape(const GraniteNarHParams &hp);

// The decoder as the kit's blocks see it: tied head, packed gate/up, the four Granite multipliers.
llm::DecoderView decoder_view(const GraniteNarWeights &w, const GraniteNarHParams &hp);

} // namespace granite_nar
} // namespace velora
