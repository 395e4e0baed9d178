// The moss hyper-parameters: the whisper-style encoder, the adaptor, the Qwen3 decoder, the prompt
// pieces around the audio span and the front end, read from the "stt.moss." and "stt.frontend." keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/llm/decoder_record.h"
#include "common/whisper_encoder/weights.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace moss {

struct MossHParams : llm::DecoderRecord {
    whisper_encoder::EncoderHParams enc; // n_layers, d_model, n_heads, ffn_dim, num_mel_bins, positions, activation
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;

    bool dec_tie_word_embeddings = true;

    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    std::vector<int32_t> digit_tokens; // ids of '0' .. '9'
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head;
    std::vector<int32_t> instruction_tail;

    FrontendHParams frontend;

    // Copied from the tokenizer by load_header.
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab = 0;
};

// A required, non-empty i32 array: 4 after "moss: missing required KV %s", "moss: KV %s has wrong
// type (want i32 array)" or "moss: KV %s is an empty array".
velora_status read_required_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out);

// Every key in file order, then the family's checks; 1 without a context, else 0 or 4.
velora_status read_moss_hparams(const gguf_context *ctx, MossHParams &hp);

// Every token id the prompt builder writes (audio placeholder, digits, prefix, suffix, instruction
// pieces) must index the vocabulary: 4 naming the first that does not.
velora_status check_prompt_ids(const MossHParams &hp);

} // namespace moss
} // namespace velora
