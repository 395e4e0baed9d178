/*
 * Creates sessions by passing this family's arch and session type to the shared template for
 * sessions without a cache.
 */
#include "arch/granite_nar/nar_session.h"

#include "arch/granite_nar/nar_model.h"
#include "common/llm/uncached_session.h"

namespace velora {
namespace granite_nar {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return llm::init_uncached_session<GraniteNarSession>(model, arch, params, out);
}

} // namespace granite_nar
} // namespace velora
