// The session of a conformer encoder-decoder family (cohere, canary): the decoder's key/value cache,
// the host copies of the last run's features, position table and encoder output, and the
// flash-attention switches; with the init-context steps both share.
#pragma once

#include <vector>

#include "backend_plan.h"
#include "common/decode/encdec_kv_cache.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace transformer_decoder {

class EncDecSession : public velora_session {
  public:
    EncDecSession() = default;
    ~EncDecSession() override;

    decode::EncDecKvCache kv;
    std::vector<float> mel;       // mel bins x frames, bin-major
    std::vector<float> pos_table; // (2T - 1) rows of the encoder width
    std::vector<float> inv_freq;  // half the encoder width
    std::vector<float> enc_host;  // T rows of the decoder width
    bool enc_flash = true;
    bool dec_flash = true;
};

// Thread count, cache type and (from records that carry it) n_ctx of the parameters; encoder flash
// attention off on Metal, decoder flash on, then the environment's overrides.
void init_session(EncDecSession &s, velora_model *model, const BackendPlan &plan, const velora_session_params *params);

// Cache element type: kv_type 1 is F32, anything else F16.
ggml_type kv_cache_type(const EncDecSession &s);
// Key and value type of the encoder's attention: F32 (1), F16 (2), else GGML_TYPE_COUNT.
ggml_type encoder_kv_type(const EncDecSession &s);

} // namespace transformer_decoder
} // namespace velora
