/*
 * Creates a moss session through the shared record-session initialiser, which receives the moss
 * `arch` and the initial cache size.
 */
#include "arch/moss/moss_session.h"

#include "arch/moss/moss_model.h"
#include "common/llm/record_session.h"

namespace velora {
namespace moss {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return llm::init_record_session<MossSession, MossModel>(model, params, out, arch, k_initial_kv, "moss");
}

} // namespace moss
} // namespace velora
