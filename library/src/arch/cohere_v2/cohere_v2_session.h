// The cohere_v2 session: the mel buffer of each piece and one decoder cache per stream.
#pragma once

#include <memory>
#include <vector>

#include "arch/cohere_v2/decoder_graph.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace cohere_v2 {

class CohereV2Session : public velora_session {
  public:
    std::vector<float> mel_buffer;
    std::vector<std::unique_ptr<KvCache>> kv_caches;
};

// The init_context hook: VELORA_ERR_INVALID_ARGUMENT for a NULL model or parameters or a model of
// another family.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace cohere_v2
} // namespace velora
