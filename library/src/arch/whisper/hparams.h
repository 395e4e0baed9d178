// Whisper hyper-parameters as read from the "stt.whisper." and "stt.frontend." metadata keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/whisper_encoder/weights.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace whisper {

using WhisperEncoderHParams = whisper_encoder::EncoderHParams;

struct WhisperDecoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t ffn_dim = 0;
    int32_t max_target_positions = 0; // n_text_ctx
    int32_t vocab_size = 0;
    std::string activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
};

// The log-mel front end. Lengths are in samples, frames are mel frames.
using WhisperFrontendHParams = FrontendHParams;

// Token ids are -1 for a token the model does not have.
struct WhisperHParams {
    WhisperEncoderHParams encoder;
    WhisperDecoderHParams decoder;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    WhisperFrontendHParams frontend;
    // Stored as read; the model's capability block is what the library reports.
    bool lang_detect = false;
    bool translate = false;
    bool timestamps = false;
};

// Reads every key in order, stops at the first reader failure, then validates (4 with an error line).
velora_status read_whisper_hparams(const gguf_context *ctx, WhisperHParams &hp);

// Reads and validates only the front-end keys.
velora_status read_whisper_frontend_hparams(const gguf_context *ctx, WhisperHParams &hp);

} // namespace whisper
} // namespace velora
