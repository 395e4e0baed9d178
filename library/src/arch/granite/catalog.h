// The granite_speech weight catalog: the conformer encoder (the shared granite encoder under this
// family's names), the Q-Former projector and the language model, bound and checked by name, type
// and shape, and the decoder view the kit's graphs read.
#pragma once

#include <vector>

#include "arch/granite/hparams.h"
#include "common/granite_conformer/encoder.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace granite {

struct GraniteProjBlock {
    ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
    ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
    ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
    ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
    ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
    ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
    ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

using GraniteDecBlock = llm::DecoderBlock;

struct GraniteWeights {
    granite_conformer::EncoderWeights enc;
    ggml_tensor *query = nullptr; // [prj_hidden, 3, 1]
    ggml_tensor *proj_linear_w = nullptr, *proj_linear_b = nullptr;
    ggml_tensor *qformer_norm_w = nullptr, *qformer_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;
    ggml_tensor *token_embd = nullptr;
    std::vector<GraniteDecBlock> dec_blocks;
    ggml_tensor *output_norm = nullptr;
    ggml_tensor *output = nullptr; // NULL when the head is the token embedding
};

// The encoder geometry the shared conformer reads.
granite_conformer::EncoderGeometry encoder_geometry(const GraniteHParams &hp);

// Binds the catalog in order: 1 for a NULL context, 4 at the first rejected tensor.
velora_status build_granite_weights(ggml_context *ctx, const GraniteHParams &hp, GraniteWeights &w);

llm::DecoderShape decoder_shape(const GraniteHParams &hp);

// The decoder as the kit's graphs see it, with the four Granite multipliers.
llm::DecoderView decoder_view(const GraniteWeights &w, const GraniteHParams &hp);

} // namespace granite
} // namespace velora
