// The FastConformer encoder's hyper-parameters: the geometry of the striding pre-encoder and the
// conformer blocks, the attention-context style and its menus, the convolution context and norm,
// the streaming constants, the log-mel front end, and the optional language prompt and speaker
// kernels; with the readers and checks a family runs under its own key prefix.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace fastconformer {

enum AttContextStyle : int32_t { att_regular = 0, att_chunked_limited = 1, att_chunked_limited_with_rc = 2 };
enum ConvNormType : int32_t { conv_norm_batch = 0, conv_norm_layer = 1 };

// Context of local attention that a full-attention checkpoint is run with.
constexpr int32_t k_local_attention_context = 256;

// Epsilon of the convolution module's batch norm.
constexpr float k_batch_norm_eps = 1e-5f;

struct PromptHParams {
    int32_t num_prompts = 0;
    int32_t hidden = 0;
    std::string field; // stored only
    std::string activation;
    std::vector<std::string> locales;
    std::vector<int32_t> indices;
    int32_t auto_id = -1;
};

// The sizes a conformer encoder's file gives for its blocks and stem, whatever its other keys.
struct ConformerSizes {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0; // frame-rate reduction of the stem
    int32_t pos_emb_max_len = 0;
};

struct EncoderHParams : ConformerSizes {
    int32_t subsampling_channels = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices{{-1, -1}};
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = att_regular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = conv_norm_batch;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    bool length_masking_enabled = false;
    bool length_masking_transformers = false;
    FrontendHParams frontend;
    bool has_prompt = false;
    PromptHParams prompt;
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;

    // Encoder frame duration: subsampling_factor x hop_length / sample_rate seconds, in ms.
    double frame_ms() const;
    // Length after one stride-2 stage of the pre-encoder (causal for chunked_limited).
    int32_t stage_length(int32_t n) const;
    // Length after the three stages (mel frames to encoder frames, mels to F3).
    int32_t subsampled_length(int32_t n) const;
};

// Reads the encoder sizes, the bias and x-scaling switches, the attention-context menus and style,
// the convolution context and norm and the streaming constants from the keys "<prefix>encoder.*"
// (prefix e.g. "stt.parakeet."), refusals logged under `caller`: VELORA_OK or the failing
// reader's status (VELORA_ERR_GGUF_LOAD).
velora_status read_encoder_hparams(const gguf_context *ctx, const char *prefix, const char *caller, EncoderHParams &hp);

// Positive sizes and d_model divisible by n_heads.
velora_status check_encoder_sizes(const EncoderHParams &hp, const char *caller);

// The stem, the depthwise convolution and the sizes the attention and streaming paths allocate by.
velora_status check_encoder_geometry(const EncoderHParams &hp, const char *caller);

} // namespace fastconformer
} // namespace velora
