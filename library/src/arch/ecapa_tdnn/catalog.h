// The ecapa_tdnn tensor catalogue: the weight handles of every stage and their binding with type
// and shape checks.
#pragma once

#include "arch/ecapa_tdnn/hparams.h"
#include "velora.h"

struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace ecapa_tdnn {

// Res2 branches per block: every chunk but the first.
constexpr int k_res2_branches = k_res2_scale - 1;

// A convolution with its batch norm folded into a per-channel scale and shift.
struct TdnnLayer {
    ggml_tensor *weight = nullptr;
    ggml_tensor *bias = nullptr;
    ggml_tensor *bn_scale = nullptr;
    ggml_tensor *bn_shift = nullptr;
};

struct SeRes2Block {
    TdnnLayer tdnn1;
    TdnnLayer res2[k_res2_branches]; // weights [w, w, k]
    TdnnLayer tdnn2;
    ggml_tensor *se_c1_weight = nullptr;
    ggml_tensor *se_c1_bias = nullptr;
    ggml_tensor *se_c2_weight = nullptr;
    ggml_tensor *se_c2_bias = nullptr;
};

constexpr int k_se_res2_blocks = 3;

struct Weights {
    ggml_tensor *filterbank = nullptr;
    ggml_tensor *blk0_weight = nullptr;        // [num_mels, C, k0]
    ggml_tensor *blk0_weight_im2col = nullptr; // [K, C], derived at load
    ggml_tensor *blk0_bias = nullptr;
    ggml_tensor *blk0_bn_scale = nullptr;
    ggml_tensor *blk0_bn_shift = nullptr;
    SeRes2Block blocks[k_se_res2_blocks];
    ggml_tensor *mfa_w1 = nullptr;
    ggml_tensor *mfa_w2 = nullptr;
    ggml_tensor *mfa_w3 = nullptr;
    ggml_tensor *mfa_bias = nullptr;
    ggml_tensor *mfa_bn_scale = nullptr;
    ggml_tensor *mfa_bn_shift = nullptr;
    ggml_tensor *asp_tdnn_x = nullptr;
    ggml_tensor *asp_tdnn_mean = nullptr;
    ggml_tensor *asp_tdnn_std = nullptr;
    ggml_tensor *asp_tdnn_bias = nullptr;
    ggml_tensor *asp_tdnn_bn_scale = nullptr;
    ggml_tensor *asp_tdnn_bn_shift = nullptr;
    ggml_tensor *asp_attn_weight = nullptr;
    ggml_tensor *asp_attn_bias = nullptr;
    ggml_tensor *fc_weight = nullptr;
    ggml_tensor *fc_bias = nullptr;
    ggml_tensor *cls_l1_weight = nullptr;
    ggml_tensor *cls_l1_bias = nullptr;
    ggml_tensor *cls_out_weight = nullptr;
    ggml_tensor *cls_out_bias = nullptr;
};

// Binds every tensor in catalogue order: VELORA_ERR_INVALID_ARGUMENT without a context,
// VELORA_ERR_GGUF_LOAD at the first missing or mis-typed or mis-shaped one.
velora_status build_weights(ggml_context *ctx, const HParams &hp, Weights &w);

// The prefix's ".weight" ([in, out], matrix types) and its ".bias", ".bn.scale" and ".bn.shift"
// ([out], F32).
velora_status load_tdnn(ggml_context *ctx, const char *prefix, int64_t in, int64_t out, TdnnLayer &layer);

} // namespace ecapa_tdnn
} // namespace velora
