// The granite_speech_nar session: the stacked features, the encoder captures and audio embeddings of
// the last run, its frame and audio-token counts, and the flash switches.
#pragma once

#include <cstdint>
#include <vector>

#include "common/llm/audio_llm.h"
#include "velora.h"

namespace velora {
namespace granite_nar {

class GraniteNarSession : public llm::AudioLlmSession {
  public:
    std::vector<float> captures; // [H x layer indices, T]
    int32_t n_frames = 0;        // T
    int32_t n_audio = 0;         // A
};

// The init_context hook: 1 for a model of another family.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace granite_nar
} // namespace velora
