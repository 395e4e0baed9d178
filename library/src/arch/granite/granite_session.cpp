/*
 * Creates a session by passing the model and this family's arch record to the shared
 * uncached-session helper, instantiated for GraniteSession.
 */
#include "arch/granite/granite_session.h"

#include "arch/granite/granite_model.h"
#include "common/llm/uncached_session.h"

namespace velora {
namespace granite {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return llm::init_uncached_session<GraniteSession>(model, arch, params, out);
}

} // namespace granite
} // namespace velora
