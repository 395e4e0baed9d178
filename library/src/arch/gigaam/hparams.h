// gigaam hyper-parameters: the encoder (conformer or zapformer with its stages), the language
// conditioning, the RNN-T or CTC head and the front-end keys, read and checked from the metadata.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/fastconformer/hparams.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace gigaam {

constexpr uint32_t head_rnnt = 0;
constexpr uint32_t head_ctc = 1;
constexpr uint32_t encoder_conformer = 0;
constexpr uint32_t encoder_zapformer = 1;

struct ZapformerStageHParams {
    int32_t layers = 0;
    int32_t dim = 0;
    int32_t heads = 0;
    int32_t qdim = 0; // query/key width per head
    int32_t vdim = 0; // value width per head
    int32_t ff_mult = 0;
    int32_t conv_kernel = 0; // 0: no convolution module and no second feed-forward
    int32_t downsampling = 0;
    float input_scale = 0.0f;
    std::vector<float> residual_scales; // layers + 1
};

struct GigaamHParams : fastconformer::ConformerSizes {
    uint32_t head_kind = head_rnnt;
    uint32_t encoder_type = encoder_conformer;
    int32_t subs_kernel_size = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    bool causal_frontend = true;
    bool swish = false;
    std::array<int32_t, 3> frontend_channels{{16, 32, 64}};
    std::vector<ZapformerStageHParams> stages;
    float out_norm_scale = 0.2f;
    float out_norm_eps = 0.1f;
    float rope_base = 10000.0f;
    int32_t max_downsampling = 1;
    std::vector<std::string> language_codes;
    int32_t embedding_dim = 0;
    std::vector<int32_t> film_layers;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;
    std::string joint_activation;
    int32_t max_symbols = 10;
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;
    // The "stt.frontend." keys as gigaam reads them: every real and "mel_norm" required, "center"
    // false when absent.
    FrontendHParams frontend{};
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;

    bool zapformer() const { return encoder_type == encoder_zapformer; }
    bool rnnt() const { return head_kind == head_rnnt; }
};

// VELORA_OK; VELORA_ERR_INVALID_ARGUMENT for a NULL context; VELORA_ERR_GGUF_LOAD after the logged
// reason for anything missing, mistyped or out of range.
velora_status read_gigaam_hparams(const gguf_context *ctx, GigaamHParams &hp);

// The "stt.gigaam.language." keys; needs the encoder type, head kind and n_layers already read.
velora_status read_language_conditioning(const gguf_context *ctx, GigaamHParams &hp);

} // namespace gigaam
} // namespace velora
