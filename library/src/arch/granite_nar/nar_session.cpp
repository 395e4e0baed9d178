#include "arch/granite_nar/nar_session.h"

#include <memory>

#include "arch/granite_nar/nar_model.h"
#include "env.h"

namespace velora {
namespace granite_nar {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<GraniteNarSession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    s->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    // The encoder's attention is its own block-local form; the switch is kept for the overrides.
    s->enc_flash = false;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    *out = s.release();
    return VELORA_OK;
}

} // namespace granite_nar
} // namespace velora
