// The granite5_ctc session: the stacked encoder input of the current run (a batch's items back to
// back) and the CTC logits read back from the device.
#pragma once

#include <vector>

#include "session.h"
#include "velora.h"

namespace velora {
namespace granite5_ctc {

class Granite5CtcSession : public velora_session {
  public:
    std::vector<float> input;  // T_enc rows of input_dim per item
    std::vector<float> logits; // T_out rows of output_dim per item
};

// The init_context hook: 1 for a model of another family.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace granite5_ctc
} // namespace velora
