// The start of a family's init-context hook: its session bound to the model with the caller's
// thread count and KV type.
#pragma once

#include <memory>

#include "arch.h"
#include "model.h"
#include "session.h"
#include "velora.h"

namespace velora {

// A new `Session` of `model` with the parameters' n_threads and kv_type (both 0 without parameters).
template <class Session>
std::unique_ptr<Session> bound_session(velora_model *model, const velora_session_params *params) {
    auto s = std::make_unique<Session>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    return s;
}

// The whole init-context hook of a family whose session needs nothing more: VELORA_ERR_INVALID_ARGUMENT
// for a NULL model or `out` and for another family's model, else the bound session in `out`.
template <class Session>
velora_status init_bound_session(velora_model *model, const Arch &arch, const velora_session_params *params,
                                 velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    *out = bound_session<Session>(model, params).release();
    return VELORA_OK;
}

// The same for a session that needs more: `setup(session)` runs on the bound session before it is
// handed out.
template <class Session, class Setup>
velora_status init_bound_session(velora_model *model, const Arch &arch, const velora_session_params *params,
                                 velora_session **out, Setup setup) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = bound_session<Session>(model, params);
    setup(*s);
    *out = s.release();
    return VELORA_OK;
}

} // namespace velora
