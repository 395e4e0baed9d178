// The cohere hyper-parameter record and its metadata reads and checks.
#pragma once

#include <cstdint>
#include <string>

#include "common/audio/frontend_keys.h"
#include "common/fastconformer/hparams.h"
#include "common/transformer_decoder/encoder_geometry.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace cohere {

// Prompt tokens every decode starts from.
constexpr int32_t k_prompt_tokens = 10;
// Decoder blocks a decoder graph records the outputs of; a deeper decoder is refused at load.
constexpr int32_t k_max_decoder_layers = 64;
// The only encoder geometry the graphs build: an 8-fold stem over 128 mel bins.
using transformer_decoder::k_num_mels;
using transformer_decoder::k_subsampling_factor;

struct CohereHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0; // 0: no length limit
    bool enc_use_bias = true;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner_size = 0;
    int32_t dec_max_seq_len = 0;
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t decoder_start_token_id = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    bool head_log_softmax = true;
    bool head_tied_weights = true;
    FrontendHParams frontend;

    // The encoder as the FastConformer kit sees it: full attention, batch norm, every bias.
    fastconformer::EncoderHParams encoder() const;
    // Encoder frame duration in milliseconds (0 when a factor is not positive).
    double ms_per_frame() const;
};

// Reads every key in file order and validates them: VELORA_ERR_INVALID_ARGUMENT for a NULL
// context, VELORA_ERR_GGUF_LOAD after an error line.
velora_status read_cohere_hparams(const gguf_context *ctx, CohereHParams &hp);

// pos_emb_max_len x subsampling_factor x hop_length x 1000 / sample_rate; 0 when any is not positive.
int64_t cohere_max_audio_ms(const CohereHParams &hp);

// Encoder frames of n mel frames: k stride-2 convolutions (kernel 3, padding 1) for a factor 2^k,
// n / f for any other factor; 0 when n or f is not positive.
int cohere_predict_t_enc(int n_mel_frames, int subsampling_factor);

} // namespace cohere
} // namespace velora
