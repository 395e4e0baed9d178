// The granite_speech session: the kit's caches, buffers and flash switches, and the stacked encoder
// input and audio-token count of the current run.
#pragma once

#include <cstdint>
#include <vector>

#include "common/llm/audio_llm.h"
#include "velora.h"

namespace velora {
namespace granite {

class GraniteSession : public llm::AudioLlmSession {
  public:
    int32_t n_audio = 0;
};

// The init_context hook: 1 for a model of another family. No cache is made here; the run makes it.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace granite
} // namespace velora
