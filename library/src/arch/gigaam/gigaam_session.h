// The gigaam session: the host buffers of a run (log-mel features, the mel slice of a window, the
// encoder output) and the handle of the last encoder graph's output.
#pragma once

#include <vector>

#include "ggml.h"
#include "session.h"

namespace velora {
namespace gigaam {

// Host buffers whose storage is larger than this are released after a run.
constexpr size_t k_kept_buffer_bytes = 4194304;

class GigaamSession : public velora_session {
  public:
    GigaamSession() = default;
    ~GigaamSession() override = default;

    void on_scratch_released() override;

    ggml_tensor *enc_out = nullptr; // lives in the compute context
    std::vector<float> mel;         // one utterance, or the packed batch
    std::vector<float> window_mel;
    std::vector<float> enc; // frames x d_model
};

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace gigaam
} // namespace velora
