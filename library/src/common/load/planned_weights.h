// Loading the weights of a model whose file tensors a backend plan places (members weight_ctx, plan
// and storage), the steps every such family's load-weights hook takes in the same order.
#pragma once

#include "arch.h"
#include "gguf.h"
#include "velora.h"
#include "weights.h"

namespace velora {

// The file reopened for its tensor headers, `bind()` (the family's catalog over m.weight_ctx), the
// backends the load parameters ask for into `plan`, then the weights mapped or copied.
// VELORA_ERR_GGUF_LOAD when the file cannot be reopened, else the first failing status.
template <class Model, class Bind>
velora_status load_planned_weights(Model &m, BackendPlan &plan, const Loader &loader,
                                   const velora_model_load_params *params, const char *caller, Bind bind) {
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    velora_status st = bind();
    if (st == VELORA_OK) st = load_common::init_model_backends(m, plan, params, caller);
    if (st == VELORA_OK)
        st = load_common::load_weights(loader.path, gguf, m.weight_ctx, plan, params, caller, m.storage);
    gguf_free(gguf);
    return st;
}

// The same with the model's plan member m.plan.
template <class Model, class Bind>
velora_status load_planned_weights(Model &m, const Loader &loader, const velora_model_load_params *params,
                                   const char *caller, Bind bind) {
    return load_planned_weights(m, m.plan, loader, params, caller, bind);
}

} // namespace velora
