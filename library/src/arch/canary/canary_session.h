// The canary session: the conformer encoder-decoder session of the shared decoder kit.
#pragma once

#include "arch/canary/graphs.h"
#include "common/transformer_decoder/encdec_session.h"
#include "velora.h"

namespace velora {
namespace canary {

using CanarySession = transformer_decoder::EncDecSession;

// The init_context hook: VELORA_ERR_INVALID_ARGUMENT for a model of another family.
velora_status canary_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

using transformer_decoder::encoder_kv_type;
using transformer_decoder::kv_cache_type;

} // namespace canary
} // namespace velora
