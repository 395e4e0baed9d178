// The gigaam tensor catalogue: every weight of the front end, the conformer or zapformer encoder, the
// language conditioning and the head, bound with its type and shape checked.
#pragma once

#include <vector>

#include "arch/gigaam/hparams.h"
#include "ggml.h"

namespace velora {
namespace gigaam {

// Holds the model's tensor pointers, grouped by layer and gathered in GigaamWeights, which
// build_gigaam_weights fills once and the graph builders then read. The structs own nothing: the
// tensors belong to the ggml context, which must outlive them. Every slot starts as null, and null
// after a successful load marks a part that this model does not have. A model fills either the
// conformer's `blocks` or the zapformer's `stages`, and either the CTC or the transducer head.
struct GigaamBlock {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
    ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
    ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
    ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
    ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// One zapformer layer. The first feed-forward part, the attention and out_norm_w are bound for
// every layer; the other slots depend on the layer's settings, so test them or the setting before
// use.
struct ZapformerLayerWeights {
    ggml_tensor *ff1_in_w = nullptr, *ff1_in_b = nullptr;
    ggml_tensor *ff1_out_w = nullptr, *ff1_out_b = nullptr;
    // One value per channel and no bias; the same holds for out_norm_w.
    ggml_tensor *attn_in_norm_w = nullptr;
    ggml_tensor *attn_qk_in_w = nullptr, *attn_qk_in_b = nullptr;
    ggml_tensor *attn_vg_in_w = nullptr, *attn_vg_in_b = nullptr;
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;
    // From here to ff2_out_b the slots are null together when the stage's conv_kernel is 0.
    ggml_tensor *conv_in_w = nullptr, *conv_in_b = nullptr;
    ggml_tensor *conv_dw_w = nullptr, *conv_dw_b = nullptr;
    ggml_tensor *conv_weighted_mean_w = nullptr;
    ggml_tensor *conv_out_w = nullptr, *conv_out_b = nullptr;
    ggml_tensor *ff2_in_w = nullptr, *ff2_in_b = nullptr;
    ggml_tensor *ff2_out_w = nullptr, *ff2_out_b = nullptr;
    ggml_tensor *out_norm_w = nullptr;
    // Set only for the layers listed in film_layers.
    ggml_tensor *film_w = nullptr, *film_b = nullptr;
};

// The two projections have no bias: proj leads from the widened model width to the stage's own,
// proj_out back again.
struct ZapformerStageWeights {
    ggml_tensor *proj = nullptr;
    ggml_tensor *proj_out = nullptr;
    std::vector<ZapformerLayerWeights> layers;
};

// The prediction network of the transducer head. With a CTC head `embed` is null and `layers`
// empty.
struct GigaamPredictor {
    struct LstmLayer {
        // wx acts on the layer's input and wh on its previous hidden state; both put out all four
        // gates at once and share the bias.
        ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
    };
    ggml_tensor *embed = nullptr;
    std::vector<LstmLayer> layers;
};

// All weights of one model. The filterbank and the window are bound for both encoder kinds.
struct GigaamWeights {
    ggml_tensor *mel_filterbank = nullptr;
    ggml_tensor *window = nullptr;
    // The subsampling convolutions and `blocks` belong to the conformer; a zapformer leaves them
    // unset.
    ggml_tensor *pre_conv0_w = nullptr, *pre_conv0_b = nullptr;
    ggml_tensor *pre_conv2_w = nullptr, *pre_conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    // The fe_ tensors and `stages` belong to the zapformer; a conformer leaves them unset.
    ggml_tensor *fe_conv_w[3] = {nullptr, nullptr, nullptr};
    ggml_tensor *fe_conv_b[3] = {nullptr, nullptr, nullptr};
    ggml_tensor *fe_dw_w = nullptr, *fe_dw_b = nullptr;
    ggml_tensor *fe_pw1_w = nullptr, *fe_pw1_b = nullptr;
    ggml_tensor *fe_pw2_w = nullptr, *fe_pw2_b = nullptr;
    ggml_tensor *fe_out_w = nullptr, *fe_out_b = nullptr;
    std::vector<ZapformerStageWeights> stages;
    // Language conditioning, bound only for a zapformer whose header lists language codes;
    // otherwise these five are null.
    ggml_tensor *lang_embed = nullptr;
    ggml_tensor *fusion0_w = nullptr, *fusion0_emb_w = nullptr, *fusion0_b = nullptr;
    ggml_tensor *fusion1_w = nullptr, *fusion1_b = nullptr;
    GigaamPredictor predictor;
    // The joint network, bound together with `predictor`.
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
    ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
    // Bound only when the head is not a transducer.
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// Binds the front end, then the encoder, then the head: VELORA_OK, VELORA_ERR_INVALID_ARGUMENT without
// a context, VELORA_ERR_GGUF_LOAD after the logged refusal of a tensor.
velora_status build_gigaam_weights(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w);

} // namespace gigaam
} // namespace velora
