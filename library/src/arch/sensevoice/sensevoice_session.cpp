/*
 * Creates a SenseVoice session by passing the model, this family's arch entry and the caller's
 * parameters to the shared init_bound_session template.
 */
#include "arch/sensevoice/sensevoice_session.h"

#include "arch/sensevoice/sensevoice_model.h"
#include "common/session/bound_session.h"

namespace velora {
namespace sensevoice {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return init_bound_session<SenseVoiceSession>(model, arch, params, out);
}

} // namespace sensevoice
} // namespace velora
