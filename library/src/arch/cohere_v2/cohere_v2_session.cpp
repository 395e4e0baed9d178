/*
 * Creates a session for a cohere_v2 model by copying the caller's settings and keeping a plain
 * pointer to the model, so the model must outlive the session.
 */
#include "arch/cohere_v2/cohere_v2_session.h"

#include <cstddef>

#include "arch/cohere_v2/cohere_v2_model.h"

namespace velora {
namespace cohere_v2 {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    // The mel buffer and decoder caches start empty and are filled on first use.
    auto s = std::make_unique<CohereV2Session>();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // Records older than the n_ctx field leave the model's context.
    s->n_ctx =
        params->struct_size >= offsetof(velora_session_params, n_ctx) + sizeof(params->n_ctx) ? params->n_ctx : 0;
    *out = s.release();
    return VELORA_OK;
}

} // namespace cohere_v2
} // namespace velora
