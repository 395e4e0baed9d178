// The parakeet weight catalog: tensor handles into the model's weight context, bound and
// shape-checked by build_parakeet_weights.
#pragma once

#include <vector>

#include "arch/parakeet/hparams.h"
#include "common/fastconformer/weights.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace parakeet {

using ParakeetBlock = fastconformer::Block;
using ParakeetSpkKernel = fastconformer::SpkKernel;

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
    };
    ggml_tensor *embed = nullptr;
    std::vector<LstmLayer> layers;
};

// The encoder's weights and the decoder heads.
struct ParakeetWeights : fastconformer::EncoderWeights {
    ParakeetPredictor predictor;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr;
    ggml_tensor *vad_ctx_w = nullptr, *vad_ctx_b = nullptr;
    ggml_tensor *vad_out_w = nullptr, *vad_out_b = nullptr;
};

// Binds every tensor of the catalog in table order: VELORA_ERR_INVALID_ARGUMENT for a NULL
// context, VELORA_ERR_GGUF_LOAD for a missing or mis-shaped tensor (error line logged), else VELORA_OK. For a CTC head
// also writes hp.ctc_vocab_size.
velora_status build_parakeet_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w);

} // namespace parakeet
} // namespace velora
