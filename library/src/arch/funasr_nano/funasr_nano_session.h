// The funasr_nano session (the kit's caches, buffers and flash switches, with the encoder's
// positional table and the encoder and adaptor outputs) and the init-context hook.
#pragma once

#include <vector>

#include "common/llm/audio_llm.h"
#include "velora.h"

namespace velora {
namespace funasr_nano {

class FunAsrNanoSession : public llm::AudioLlmSession {
  public:
    std::vector<float> pe;          // sinusoidal table of the encoder input
    std::vector<float> encoder_out; // d_model floats per frame
};

// Positions of the cache made with every session.
constexpr int32_t k_initial_kv = 2048;

// 1 for a model of another family, 7 when the first cache cannot be made.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace funasr_nano
} // namespace velora
