// The whisper session: compute scratch, the persistent encoder output, the decoder cache, the
// run's log-mel, per-window traces and stage timers.
#pragma once

#include <cstdint>
#include <vector>

#include "common/decode/encdec_kv_cache.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace whisper {

// The decoder's self and cross key/value cache: the encoder-decoder kit's.
using WhisperKvCache = decode::EncDecKvCache;

struct WhisperPerfTimer {
    int64_t us = 0;
    int32_t count = 0;
};

// Stage timers reported under VELORA_PERF_DEBUG.
struct WhisperPerf {
    static constexpr int k_timers = 25;
    WhisperPerfTimer timers[k_timers];
    int32_t n_windows = 0;
};

class WhisperSession : public velora_session {
  public:
    WhisperSession() = default;
    ~WhisperSession() override;

    decode::EncoderOutput enc_out;
    std::vector<float> enc_out_host; // filled only for language detection
    int32_t last_t_enc = 0;
    std::vector<float> mel; // frame-major: frame t holds n_mels consecutive values
    WhisperKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
    std::vector<velora_whisper_chunk_trace> chunk_traces;
    WhisperPerf perf;
    std::vector<double> sample_scratch;
};

// The init_context hook: a session for a whisper model (VELORA_ERR_INVALID_ARGUMENT for a model of another family).
velora_status whisper_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace whisper
} // namespace velora
