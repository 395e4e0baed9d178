/*
 * Creates a medasr session tied to a model of this family, with the thread count and cache type
 * from the parameters, or 0 for both when none are given.
 */
#include "arch/medasr/medasr_session.h"

#include <memory>

#include "arch/medasr/medasr_model.h"

namespace velora {
namespace medasr {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MedAsrSession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    *out = s.release();
    return VELORA_OK;
}

} // namespace medasr
} // namespace velora
