/*
 * Creates a canary session by giving the shared kit the session type and the arch record that
 * identifies this family's models.
 */
#include "arch/canary/canary_session.h"

#include "arch/canary/canary_model.h"
#include "common/transformer_decoder/hooks.h"

namespace velora {
namespace canary {

velora_status canary_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return transformer_decoder::init_context<CanarySession>(model, &arch, params, out);
}

} // namespace canary
} // namespace velora
