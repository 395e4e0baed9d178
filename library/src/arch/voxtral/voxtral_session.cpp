/*
 * Creates sessions through the shared record-session template, given this family's session and
 * model types, arch table and first cache size.
 */
#include "arch/voxtral/voxtral_session.h"

#include "arch/voxtral/voxtral_model.h"
#include "common/llm/record_session.h"

namespace velora {
namespace voxtral {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return llm::init_record_session<VoxtralSession, VoxtralModel>(model, params, out, arch, k_initial_kv, "voxtral");
}

} // namespace voxtral
} // namespace velora
