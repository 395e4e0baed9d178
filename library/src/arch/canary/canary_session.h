// The canary session: the decoder's key/value cache, the host copies of the last run's features,
// position table and encoder output, and the flash-attention switches.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary/graphs.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace canary {

class CanarySession : public velora_session {
  public:
    CanarySession() = default;
    ~CanarySession() override;

    CanaryKvCache kv;
    std::vector<float> mel;       // 128 bins x frames, bin-major
    std::vector<float> pos_table; // (2T - 1) rows of d values
    std::vector<float> inv_freq;  // d / 2 values
    std::vector<float> enc_host;  // T rows of D values
    bool enc_flash = true;
    bool dec_flash = true;
};

// The init_context hook: VELORA_ERR_INVALID_ARGUMENT for a model of another family.
velora_status canary_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

// Cache element type: kv_type 1 is F32, anything else F16.
ggml_type kv_cache_type(const CanarySession &s);
// Key and value type of the encoder's attention: F32 (1), F16 (2), else GGML_TYPE_COUNT.
ggml_type encoder_kv_type(const CanarySession &s);

} // namespace canary
} // namespace velora
