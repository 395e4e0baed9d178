// The voxtral_realtime weight catalog: tensor handles into the weight context, bound and checked by
// name, type and shape, and the decoder view the kit's graphs read.
#pragma once

#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace voxtral_realtime {

struct EncBlock {
    ggml_tensor *norm_attn = nullptr;
    ggml_tensor *q_w = nullptr;
    ggml_tensor *q_b = nullptr;
    ggml_tensor *k_w = nullptr;
    ggml_tensor *v_w = nullptr;
    ggml_tensor *v_b = nullptr;
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr;
    ggml_tensor *norm_ffn = nullptr;
    ggml_tensor *gate = nullptr;
    ggml_tensor *up = nullptr;
    ggml_tensor *down_w = nullptr;
    ggml_tensor *down_b = nullptr;
};

// A decoder block holds no query/key norms (they stay NULL); its delay-scale network is beside it.
using DecBlock = llm::DecoderBlock;

struct AdaBlock {
    ggml_tensor *ada_1 = nullptr;
    ggml_tensor *ada_2 = nullptr;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr;
    ggml_tensor *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr;
    ggml_tensor *conv1_b = nullptr;
    ggml_tensor *enc_final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor *proj_1 = nullptr;
    ggml_tensor *proj_2 = nullptr;
    ggml_tensor *token_embd = nullptr; // also the output head
    std::vector<DecBlock> dec_blocks;
    std::vector<AdaBlock> dec_ada; // one per decoder block
    ggml_tensor *output_norm = nullptr;
    ggml_tensor *time_inv_freq = nullptr;
};

// Binds every tensor in catalog order: 1 for a NULL context, 4 at the first rejected tensor.
velora_status build_weights(ggml_context *ctx, const HParams &hp, Weights &w);

// The decoder's sizes and constants, as packed and viewed.
llm::DecoderShape decoder_shape(const HParams &hp);

// The decoder as the kit's graphs see it (tied head, packed gate/up). With `scales` ([hidden,
// layers], the delay-folded feed-forward norms) layer i's feed-forward norm is its column i.
llm::DecoderView decoder_view(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *scales);
// The same with the folded norms given as one view per layer (graphs built in contexts the caller
// does not hold).
llm::DecoderView decoder_view(const Weights &w, const HParams &hp, const std::vector<ggml_tensor *> &ffn_norms);

} // namespace voxtral_realtime
} // namespace velora
