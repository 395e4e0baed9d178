// The init-context hook of an audio-LLM family whose run makes its own cache and whose encoder
// attention has a single, block-local form.
#pragma once

#include "arch.h"
#include "common/session/bound_session.h"
#include "env.h"
#include "velora.h"

namespace velora {
namespace llm {

// A Session of one of `arch`'s models with no cache yet: the parameters' threads and KV type, the
// requested context only from callers whose record holds it (struct_size 20 on; else the model's),
// the encoder's flash switch off and the decoder's on, both open to the environment's overrides.
// VELORA_ERR_INVALID_ARGUMENT for a NULL model or `out` and for another family's model.
template <class Session>
velora_status init_uncached_session(velora_model *model, const Arch &arch, const velora_session_params *params,
                                    velora_session **out) {
    const velora_status st = init_bound_session<Session>(model, arch, params, out);
    if (st != VELORA_OK) return st;
    auto &s = static_cast<Session &>(**out);
    if (params != nullptr && params->struct_size >= 20) s.n_ctx = params->n_ctx;
    s.enc_flash = false;
    s.dec_flash = true;
    flash::apply_env_overrides(s.enc_flash, s.dec_flash);
    return VELORA_OK;
}

} // namespace llm
} // namespace velora
