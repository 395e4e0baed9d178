// The canary_qwen hyper-parameters: the FastConformer encoder, the perception projection and its
// audio locator, the causal-LM decoder and the log-mel front end, read from the "stt.canary_qwen."
// and "stt.frontend." keys and checked.
#pragma once

#include <cstdint>

#include "common/fastconformer/hparams.h"
#include "common/llm/decoder_record.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace canary_qwen {

struct CanaryQwenHParams : llm::DecoderRecord {
    fastconformer::EncoderHParams encoder; // its `frontend` holds the "stt.frontend." values

    int32_t perception_output_dim = 0; // 0 in the file: the decoder's hidden size
    int32_t audio_locator_id = -1;

    bool dec_tie_word_embeddings = true; // recorded only: the head is always the token embedding

    // From the tokenizer (load_header).
    int32_t tokenizer_vocab = 0;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
};

// Reads and validates every key: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_canary_qwen_hparams(const gguf_context *ctx, CanaryQwenHParams &hp);

// The audio locator and the end token must index the decoder's vocabulary (the locator's id reaches
// the embedding lookup): 0, or 4 after the line naming the first that does not.
velora_status check_token_ids(const CanaryQwenHParams &hp);

// Encoder frames the pre-encoder makes of n mel frames.
int32_t encoder_frames(const CanaryQwenHParams &hp, int32_t n_mel_frames);

} // namespace canary_qwen
} // namespace velora
