#include "arch/canary/canary_session.h"

#include <memory>

#include "arch/canary/canary_model.h"

namespace velora {
namespace canary {

velora_status canary_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<CanarySession>();
    transformer_decoder::init_session(*s, model, static_cast<const CanaryModel &>(*model).plan, params);
    *out = s.release();
    return VELORA_OK;
}

} // namespace canary
} // namespace velora
