// The parakeet session: host buffers of the one-shot run, the raw decoder output and the cached
// vocabulary-boost automaton.
#pragma once

#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "arch/sortformer/stream_core.h"
#include "common/text/phrase_boost.h"
#include "session.h"

namespace velora {
namespace parakeet {

class ParakeetSession : public velora_session {
  public:
    ParakeetSession() = default;
    ~ParakeetSession() override = default;

    void on_scratch_released() override;

    ggml_tensor *enc_out = nullptr; // lives in the compute context
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_host;
    std::vector<TdtToken> raw_tokens;
    std::vector<std::string> boost_terms;
    PhraseBoost boost;
    sortformer::DiarStreamScratch mt_diar; // the embedded diarizer's memories of a multitalker run
};

velora_status parakeet_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

// Only RNN-T heads stream: TDT and CTC models are refused with VELORA_ERR_NOT_IMPLEMENTED.
velora_status parakeet_stream_validate(const velora_session *s, const velora_run_params *rp,
                                       const velora_stream_params *sp);

} // namespace parakeet
} // namespace velora
