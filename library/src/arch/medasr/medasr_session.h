// The medasr session: the host buffers of a run (log-mel frames, encoder output while dumping, CTC
// logits) and the handle of the last encoder graph's logits.
#pragma once

#include <vector>

#include "ggml.h"
#include "session.h"

namespace velora {
namespace medasr {

class MedAsrSession : public velora_session {
  public:
    MedAsrSession() = default;
    ~MedAsrSession() override = default;

    // The compute context that held the logits has just been released.
    void on_scratch_released() override { logits_out = nullptr; }

    ggml_tensor *logits_out = nullptr; // "enc.ctc_logits.raw" of the last graph
    std::vector<float> mel;            // frames x mels, frame-major (items one after another in a batch)
    std::vector<float> enc_out;        // frames x hidden, filled only when dumping
    std::vector<float> logits;         // frames x classes
};

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace medasr
} // namespace velora
