// The special token ids of a moonshine-style decoder record checked at load.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {
namespace moonshine_decoder {

// The begin, end, pad and decoder-start ids read under "<prefix>.bos_token_id", ".eos_token_id",
// ".pad_token_id" and ".decoder_start_token_id": "special token IDs must be set" when one is
// negative, else each must index the vocabulary. VELORA_OK, or VELORA_ERR_GGUF_LOAD after the line.
velora_status check_special_ids(const char *caller, const char *prefix, int32_t bos, int32_t eos, int32_t pad,
                                int32_t decoder_start, int32_t vocab_size);

} // namespace moonshine_decoder
} // namespace velora
