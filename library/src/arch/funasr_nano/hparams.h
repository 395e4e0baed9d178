// The funasr_nano hyper-parameters: the SAN-M encoder, the adaptor and the causal-LM decoder keys of
// "stt.funasr_nano." and the filter-bank front-end keys, read and checked at load.
#pragma once

#include <cstdint>
#include <string>

#include "common/sanm_encoder/keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace funasr_nano {

constexpr const char *k_family = "funasr_nano";

// Prompt overhead plus generation reserve of the LLM-context block: the positions a run keeps back.
constexpr int32_t k_prompt_overhead = 48;
constexpr int32_t k_generation_reserve = 256;
constexpr int32_t k_context_reserve = k_prompt_overhead + k_generation_reserve;
// LFR frames per audio token with the low frame rate.
constexpr int32_t k_frames_per_token = 8;

struct AdaptorHParams {
    int32_t n_blocks = 0;
    int32_t encoder_dim = 0;
    int32_t llm_dim = 0;
    int32_t pre_ffn_dim = 0;
    int32_t block_ffn_dim = 0;
    int32_t n_heads = 0;
    int32_t d_head = 0;
    float layer_norm_eps = 0.0f;
    std::string activation;
    int32_t downsample_rate = 0; // read; the audio-token count rule is fixed
    bool use_low_frame_rate = true;
};

struct DecoderHParams {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    std::string activation;
};

struct FunAsrNanoHParams {
    sanm_encoder::EncoderHParams enc;
    AdaptorHParams adaptor;
    DecoderHParams dec;
    int32_t bos_id = -1; // from the tokenizer
    int32_t eos_id = -1;
    int32_t tokenizer_vocab = 0;
    sanm_encoder::FrontendHParams fe;
};

// Reads the encoder, adaptor, decoder and front-end keys in that order, then validates them: 1
// without a context, a reader's status at the first missing key, 4 after an error line at the first
// refusal.
velora_status read_funasr_nano_hparams(const gguf_context *ctx, FunAsrNanoHParams &hp);

// The longest audio whose tokens leave the prompt overhead and the generation reserve in the
// decoder's positions; 0 when there is no such room or a size is not positive.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams &hp);

// Audio tokens of T LFR frames: ceil(T / 8) with the low frame rate, else T.
int compute_fake_token_len(int T, bool use_low_frame_rate);

} // namespace funasr_nano
} // namespace velora
