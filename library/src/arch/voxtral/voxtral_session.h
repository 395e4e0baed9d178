// The voxtral session: the kit's caches, buffers and flash switches.
#pragma once

#include "common/llm/audio_llm.h"
#include "velora.h"

namespace velora {
namespace voxtral {

class VoxtralSession : public llm::AudioLlmSession {};

// Positions of the cache made with every session.
constexpr int32_t k_initial_kv = 4096;

// The init_context hook: 1 for a model of another family, 7 when the first cache cannot be made.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace voxtral
} // namespace velora
