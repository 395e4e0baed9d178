// The canary_qwen session: the kit's caches, buffers and flash switches, and the encoder's host
// relative-position table.
#pragma once

#include <vector>

#include "common/llm/audio_llm.h"
#include "velora.h"

namespace velora {
namespace canary_qwen {

class CanaryQwenSession : public llm::AudioLlmSession {
  public:
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
};

// Positions of the cache made with every session.
constexpr int32_t k_initial_kv = 2048;

// The init_context hook: 1 for a model of another family, 7 when the first cache cannot be made.
// The encoder runs without flash attention unless the environment forces it.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

// Frees the compute context and makes one of `mib` MiB of tensor metadata: 0 or 7.
velora_status reset_ctx(CanaryQwenSession &s, int32_t mib);

// The encoder's relative positions for T frames: 2T - 1 rows of d values, row r for position
// T - 1 - r, sin(p x inv_freq[i]) at column 2i and cos at 2i + 1 (all zero when d < 2).
void build_relpos_emb_host(std::vector<float> &table, std::vector<float> &inv_freq, int32_t d, int32_t T);

} // namespace canary_qwen
} // namespace velora
