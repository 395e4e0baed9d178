// Running the granite5_ctc encoder on a session: a fresh compute context, the graph, the session's
// scheduler, the host-made inputs and the computation.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite5_ctc/encoder_graph.h"
#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/granite5_ctc/granite5_ctc_session.h"
#include "velora.h"

namespace velora {
namespace granite5_ctc {

// Every stage's per-item lengths: no lengths gives B copies of T_s, else the given lengths halved
// once for each halving between T_enc and the stage.
std::vector<int32_t> stage_lengths(int32_t T_enc, int32_t T_s, int32_t B, const std::vector<int32_t> &lengths);

// Encodes the session's input vector (B x T_enc rows) and leaves the logits in the build's device
// tensor: 0, 4 (no graph), 7 (context or graph allocation), 8 (scheduler, computation).
velora_status run_encoder(Granite5CtcSession &s, const Granite5CtcModel &m, int32_t T_enc,
                          const std::vector<int32_t> &lengths, EncoderBuild &out);

} // namespace granite5_ctc
} // namespace velora
