// The size keys every audio-LLM decoder's model file holds under "stt.<family>.decoder.", read in one
// order by the core's required-key reader.
#pragma once

#include <cstdint>
#include <string>

#include "velora.h"

struct gguf_context;

namespace velora {
namespace llm {

// A decoder's sizes.
struct DecoderSizes {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
};

// Where the sizes go.
struct DecoderSizeFields {
    int32_t *n_layers = nullptr;     // "n_layers"
    int32_t *hidden = nullptr;       // "hidden_size"
    int32_t *intermediate = nullptr; // "intermediate_size"
    int32_t *n_heads = nullptr;      // "n_heads"
    int32_t *n_kv_heads = nullptr;   // "n_kv_heads"
    int32_t *head_dim = nullptr;     // "head_dim"
};

// 0, or 4 after the reader's line for the first key missing or of another type.
velora_status read_decoder_sizes(const gguf_context *ctx, const std::string &prefix, const char *caller,
                                 const DecoderSizeFields &out);
velora_status read_decoder_sizes(const gguf_context *ctx, const std::string &prefix, const char *caller,
                                 DecoderSizes &out);

} // namespace llm
} // namespace velora
