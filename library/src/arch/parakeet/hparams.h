// Parakeet hyper-parameters as read from the "stt.parakeet." and "stt.frontend." metadata keys:
// the FastConformer encoder geometry, its attention-context style, the decoder head, the log-mel
// front end and the optional prompt MLP, VAD head and speaker kernels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace parakeet {

enum HeadKind : int32_t { head_tdt = 0, head_rnnt = 1, head_ctc = 2 };
enum AttContextStyle : int32_t { att_regular = 0, att_chunked_limited = 1, att_chunked_limited_with_rc = 2 };
enum ConvNormType : int32_t { conv_norm_batch = 0, conv_norm_layer = 1 };

// Context of local attention that a full-attention checkpoint is run with.
constexpr int32_t k_local_attention_context = 256;

struct ParakeetPredictorHParams {
    int32_t hidden = 0;
    int32_t n_layers = 0;
    int32_t vocab = 0; // includes the blank, the last id
};

struct ParakeetJointHParams {
    int32_t hidden = 0;
    int32_t num_extra_outputs = 0; // duration logits of a TDT joint
    std::string activation;
};

struct ParakeetVadHParams {
    int32_t hidden = 0;
    int32_t context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
};

using ParakeetFrontendHParams = FrontendHParams;

struct ParakeetPromptHParams {
    int32_t num_prompts = 0;
    int32_t hidden = 0;
    std::string field; // stored only
    std::string activation;
    std::vector<std::string> locales;
    std::vector<int32_t> indices;
    int32_t auto_id = -1;
};

struct ParakeetHParams {
    int32_t head_kind = head_tdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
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
    ParakeetPredictorHParams predictor;
    ParakeetJointHParams joint;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool symbol_budget_global = false;
    bool length_masking_enabled = false;
    bool length_masking_transformers = false;
    bool has_vad_head = false;
    ParakeetVadHParams vad;
    ParakeetFrontendHParams frontend;
    int32_t ctc_vocab_size = 0; // set by the weight catalog: CTC outputs, vocabulary + blank
    bool has_prompt = false;
    ParakeetPromptHParams prompt;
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
    bool is_transducer() const { return head_kind == head_tdt || head_kind == head_rnnt; }
};

// Reads and validates the record: VELORA_ERR_INVALID_ARGUMENT for a NULL context, VELORA_OK, or the
// failing reader's status (VELORA_ERR_GGUF_LOAD) after one error line.
velora_status read_parakeet_hparams(const gguf_context *ctx, ParakeetHParams &hp);

// `hp` switched to local attention (256, 256) with the regular style.
ParakeetHParams local_attention_variant(const ParakeetHParams &hp);

} // namespace parakeet
} // namespace velora
