/*
 * Supplies two steps of a model load, reopening the file for its tensor descriptions and choosing
 * the backends, plus the deleter through which a unique_ptr frees the reopened context.
 */
#include "common/load/role_weights.h"

#include "ggml-backend.h"
#include "gguf.h"
#include "log.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace load_common {

void GgufFree::operator()(gguf_context *ctx) const { gguf_free(ctx); }

gguf_context *reopen_for_tensor_data(const std::string &path, ggml_context **weight_ctx, const char *caller) {
    // With no_alloc set, *weight_ctx gets tensor descriptions without data, so the bytes have to
    // be loaded separately.
    gguf_init_params gp = {/*no_alloc=*/true, /*ctx=*/weight_ctx};
    gguf_context *gguf = gguf_init_from_file(path.c_str(), gp);
    if (gguf == nullptr) log_msg(VELORA_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", caller, path.c_str());
    return gguf;
}

velora_status init_cpu_default_backends(velora_model &model, BackendPlan &plan, const velora_model_load_params *params,
                                        const char *caller) {
    int32_t request = params != nullptr ? params->backend : VELORA_BACKEND_AUTO;
    const velora_device device = params != nullptr ? params->device : nullptr;
    // AUTO becomes CPU only when no device is named either; AUTO with a device reaches
    // init_backends unchanged.
    if (request == VELORA_BACKEND_AUTO && device == nullptr) request = VELORA_BACKEND_CPU;
    const velora_status st = init_backends(request, device, caller, plan);
    if (st != VELORA_OK) return st;
    model.primary_backend = plan.primary;
    model.backend_name = plan.primary != nullptr ? ggml_backend_name(plan.primary) : "";
    return VELORA_OK;
}

} // namespace load_common
} // namespace velora
