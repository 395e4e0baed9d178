// The cohere session: the conformer encoder-decoder session with the encoder length of the last run.
#pragma once

#include <cstdint>

#include "arch/cohere/graphs.h"
#include "common/transformer_decoder/encdec_session.h"
#include "velora.h"

namespace velora {
namespace cohere {

class CohereSession : public transformer_decoder::EncDecSession {
  public:
    int32_t n_enc_frames = 0;
};

// The init_context hook: VELORA_ERR_INVALID_ARGUMENT for a model of another family.
velora_status cohere_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

using transformer_decoder::encoder_kv_type;
using transformer_decoder::kv_cache_type;

} // namespace cohere
} // namespace velora
