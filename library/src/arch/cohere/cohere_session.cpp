#include "arch/cohere/cohere_session.h"

#include <memory>

#include "arch/cohere/cohere_model.h"

namespace velora {
namespace cohere {

velora_status cohere_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<CohereSession>();
    transformer_decoder::init_session(*s, model, static_cast<const CohereModel &>(*model).plan, params);
    *out = s.release();
    return VELORA_OK;
}

} // namespace cohere
} // namespace velora
