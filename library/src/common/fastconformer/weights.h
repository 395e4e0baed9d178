// The FastConformer encoder's weights: the pre-encoder stem, the conformer blocks, the optional
// speaker kernels and language-prompt MLP; their binding under a name prefix, checked against the
// hyper-parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "common/fastconformer/hparams.h"
#include "common/nn/conformer.h"
#include "common/nn/conformer_stem.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace fastconformer {

// One conformer block: X = "enc.blocks.%d." with the block index; the bias rows exist only with
// use_bias, the running statistics only for a batch norm, the folded rows are made at load.
struct Block {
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

// A speaker kernel injected after the pre-encoder ("enc.spk_kernel.%d.", "enc.bg_spk_kernel.%d.").
struct SpkKernel {
    int32_t layer = 0;
    ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
    bool has_bg = false;
    ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct EncoderWeights {
    conformer::PreEncodeView pre_encode;
    std::vector<Block> blocks;
    std::vector<SpkKernel> spk_kernels;
    ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
};

// Tensors of one block: 26 (the ten norm weights and biases, nine matrices, two position biases,
// three convolutions and the convolution norm's weight and bias), the 11 biases with use_bias and
// the running statistics of a batch norm.
int64_t block_tensors(const EncoderHParams &hp);

// Binds the pre-encoder and the conformer blocks ("enc.pre_encode.*", "enc.blocks.%d.*"), each name
// after `prefix` (NULL: none), refusals logged under `caller`, a missing tensor with `missing_line`
// (a format taking the full name; NULL: the lookup's own line): VELORA_ERR_INVALID_ARGUMENT for a
// NULL context, VELORA_ERR_GGUF_LOAD for a missing or mis-shaped tensor, else VELORA_OK.
velora_status bind_encoder_weights(ggml_context *ctx, const EncoderHParams &hp, EncoderWeights &w, const char *prefix,
                                   const char *caller, const char *missing_line = nullptr);

} // namespace fastconformer
} // namespace velora
