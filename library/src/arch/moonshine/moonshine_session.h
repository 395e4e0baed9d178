// The moonshine session: the last encoder output on the host, the decoder's key/value cache and the
// flash-attention switches.
#pragma once

#include <cstdint>
#include <vector>

#include "common/decode/encdec_kv_cache.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace moonshine {

// The decoder's self and cross key/value cache: the encoder-decoder kit's.
using MoonshineKvCache = decode::EncDecKvCache;

class MoonshineModel;

class MoonshineSession : public velora_session {
  public:
    MoonshineSession() = default;
    ~MoonshineSession() override;

    std::vector<float> enc_host; // n_enc_frames rows of D values
    int32_t n_enc_frames = 0;
    MoonshineKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
};

// The init_context hook: VELORA_ERR_INVALID_ARGUMENT for a model of another family.
velora_status moonshine_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

// Cache element type of the session: kv_type 2 is F16, anything else F32.
ggml_type kv_cache_type(const MoonshineSession &s);

} // namespace moonshine
} // namespace velora
