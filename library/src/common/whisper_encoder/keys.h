// The sizes of a whisper encoder read from a family's keys.
#pragma once

#include <string>

#include "common/whisper_encoder/weights.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace whisper_encoder {

// The required u32 keys <prefix>n_layers, d_model, n_heads, ffn_dim, num_mel_bins and
// max_source_positions, in that order: VELORA_OK, or the status of the first that is missing or of
// another type after the core reader's line under `caller`. The activation is left to the family.
velora_status read_encoder_sizes(const gguf_context *ctx, const std::string &prefix, const char *caller,
                                 EncoderHParams &e);

} // namespace whisper_encoder
} // namespace velora
