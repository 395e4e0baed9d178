// The qwen3_asr hyper-parameters: encoder, decoder, audio token ids and front end, read from the
// "stt.qwen3_asr." and "stt.frontend." keys and checked.
#pragma once

#include <cstdint>
#include <string>

#include "common/audio/frontend_keys.h"
#include "common/llm/decoder_record.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace qwen3_asr {

struct QwenAsrHParams : llm::DecoderRecord {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;

    int32_t dec_mrope_section_t = 0;
    int32_t dec_mrope_section_h = 0;
    int32_t dec_mrope_section_w = 0;
    bool dec_mrope_interleaved = true;
    bool dec_tie_word_embeddings = true;

    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;

    FrontendHParams frontend;

    // From the tokenizer (load_header).
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab = 0;
};

// Reads and validates every key: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_qwen3_asr_hparams(const gguf_context *ctx, QwenAsrHParams &hp);

// The audio token ids and the end token must index the decoder's vocabulary (they reach the
// embedding lookup or could never be chosen): 0, or 4 after the line naming the first that does not.
velora_status check_token_ids(const QwenAsrHParams &hp);

// Mel rows left after the three stride-2 convolutions of the front end.
int32_t subsampled_mel_rows(int32_t num_mel_bins);

} // namespace qwen3_asr
} // namespace velora
