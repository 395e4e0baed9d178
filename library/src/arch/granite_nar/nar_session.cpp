#include "arch/granite_nar/nar_session.h"

#include "arch/granite_nar/nar_model.h"
#include "common/session/bound_session.h"
#include "env.h"

namespace velora {
namespace granite_nar {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    std::unique_ptr<GraniteNarSession> s = bound_session<GraniteNarSession>(model, params);
    // Callers whose record predates n_ctx (struct_size under 20) get the model's context.
    if (params != nullptr && params->struct_size >= 20) s->n_ctx = params->n_ctx;
    // The encoder's block-local attention has one form; its switch is kept for the overrides.
    s->enc_flash = false;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    *out = s.release();
    return VELORA_OK;
}

} // namespace granite_nar
} // namespace velora
