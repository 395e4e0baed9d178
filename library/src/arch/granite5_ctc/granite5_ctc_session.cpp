/*
 * Creates a session by handing the shared helper this family's session type and its arch, which
 * the model must match.
 */
#include "arch/granite5_ctc/granite5_ctc_session.h"

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "common/session/bound_session.h"

namespace velora {
namespace granite5_ctc {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return init_bound_session<Granite5CtcSession>(model, arch, params, out);
}

} // namespace granite5_ctc
} // namespace velora
