/*
 * Drops what a session holds of the compute scratch, its encoder output pointer and cached stream
 * graphs, and creates sessions bound to the parakeet arch.
 */
#include "arch/parakeet/parakeet_session.h"

#include "arch/parakeet/parakeet_model.h"
#include "common/session/bound_session.h"

namespace velora {
namespace parakeet {

void ParakeetSession::on_scratch_released() {
    enc_out = nullptr;
    graph_cache.clear();
}

velora_status parakeet_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return init_bound_session<ParakeetSession>(model, arch, params, out);
}

} // namespace parakeet
} // namespace velora
