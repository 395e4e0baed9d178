// The canary hyper-parameter record and its metadata reads and checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/fastconformer/hparams.h"
#include "common/transformer_decoder/encoder_geometry.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace canary {

// The only encoder geometry the graphs build: an 8-fold stem over 128 mel bins.
using transformer_decoder::k_num_mels;
using transformer_decoder::k_subsampling_factor;

struct CanaryHParams {
    fastconformer::EncoderHParams enc; // sizes, use_bias (recorded only) and the front end
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t dec_max_position = 0; // rows of the position table; the decoder context
    int32_t vocab_size = 0;
    std::string dec_activation; // "relu", "silu" or "swish"
    bool dec_pre_ln = true;     // recorded only
    bool dec_learn_positional_encodings = false;
    bool encoder_decoder_proj = false; // enc.proj maps the encoder output to the decoder width
    bool single_sp = false;            // one SentencePiece vocabulary, else per-language ones
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    std::string prompt_format; // "canary" or "canary2"
    int32_t startoftranscript_id = -1;
    int32_t endoftext_id = -1;
    int32_t pad_id = -1;
    int32_t startofcontext_id = -1;
    int32_t nospeech_id = -1;
    int32_t pnc_id = -1;
    int32_t nopnc_id = -1;
    int32_t itn_id = -1;
    int32_t noitn_id = -1;
    int32_t timestamp_id = -1;
    int32_t notimestamp_id = -1;
    int32_t diarize_id = -1;
    int32_t nodiarize_id = -1;
    int32_t spkchange_id = -1;
    int32_t audioseparator_id = -1;
    int32_t transcribe_id = -1;
    int32_t translate_id = -1;
    std::vector<std::string> language_codes; // codes that have a language token
    std::vector<int32_t> language_ids;
    std::vector<std::string> translation_pairs; // "src>tgt"; empty: every pair allowed

    const FrontendHParams &frontend() const { return enc.frontend; }
    // The encoder as the FastConformer kit binds it: every bias is part of the catalog.
    fastconformer::EncoderHParams encoder() const;
    // Milliseconds of audio per encoder frame (0 when a factor is not positive).
    double ms_per_frame() const;
};

// Reads every key in file order and validates them: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD after an error line.
velora_status read_canary_hparams(const gguf_context *ctx, CanaryHParams &hp);

// Every token id read from the file (special ids, language ids) indexes the vocabulary, and every
// sub-vocabulary range lies inside it: VELORA_ERR_GGUF_LOAD after an error line otherwise.
velora_status check_canary_token_ids(const CanaryHParams &hp, int32_t n_pieces);

// pos_emb_max_len x subsampling_factor x hop_length x 1000 / sample_rate; 0 when any is not positive.
int64_t canary_max_audio_ms(const CanaryHParams &hp);

// Encoder frames of n mel frames: ceil(n / s) for a power of two s, n / s otherwise; 0 when n or s
// is not positive.
int canary_predict_t_enc(int n_mel_frames, int subsampling_factor);

} // namespace canary
} // namespace velora
