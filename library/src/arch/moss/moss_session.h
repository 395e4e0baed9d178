// The moss session: the audio-LLM session shape (single and batched caches, host buffers, flash
// switches) and the init-context hook.
#pragma once

#include "common/llm/audio_llm.h"
#include "velora.h"

namespace velora {
namespace moss {

constexpr int32_t k_initial_kv = 2048;

class MossSession : public llm::AudioLlmSession {};

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace moss
} // namespace velora
