// The parakeet weight catalog: tensor handles into the model's weight context, bound and
// shape-checked by build_parakeet_weights.
#pragma once

#include <vector>

#include "arch/parakeet/hparams.h"
#include "common/nn/conformer.h"
#include "common/nn/conformer_stem.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace parakeet {

struct ParakeetBlock {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
    ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
    ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
    ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor *linear_pos_w = nullptr;
    ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr; // batch-norm gamma / beta, or the conv layer norm
    ggml_tensor *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr; // folded at load
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
    ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;

    // The shared conformer block's view of these handles.
    conformer::BlockView view(int32_t conv_norm_type) const;
};

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
    };
    ggml_tensor *embed = nullptr;
    std::vector<LstmLayer> layers;
};

struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
    bool has_bg = false;
    ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<ParakeetBlock> blocks;
    ParakeetPredictor predictor;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
    ggml_tensor *vad_proj_w = nullptr, *vad_proj_b = nullptr;
    ggml_tensor *vad_ctx_w = nullptr, *vad_ctx_b = nullptr;
    ggml_tensor *vad_out_w = nullptr, *vad_out_b = nullptr;
};

// Binds the pre-encoder and the conformer blocks of the catalog, each name after `prefix` (NULL:
// none), refusals logged under `caller` (NULL: "parakeet"), a missing tensor with `missing_line` (a
// format taking the full name; NULL: the catalog's own line): VELORA_ERR_INVALID_ARGUMENT for a NULL
// context, VELORA_ERR_GGUF_LOAD for a missing or mis-shaped tensor, else VELORA_OK.
velora_status bind_encoder_weights(ggml_context *ctx, const ParakeetHParams &hp, ParakeetWeights &w, const char *prefix,
                                   const char *caller, const char *missing_line = nullptr);

// Binds every tensor of the catalog in table order: VELORA_ERR_INVALID_ARGUMENT for a NULL
// context, VELORA_ERR_GGUF_LOAD for a missing or mis-shaped tensor (error line logged), else VELORA_OK. For a CTC head
// also writes hp.ctc_vocab_size.
velora_status build_parakeet_weights(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w);

} // namespace parakeet
} // namespace velora
