/*
 * Sets up and tears down a moonshine session, choosing the attention kernels from the model's
 * primary backend.
 */
#include "arch/moonshine/moonshine_session.h"

#include <memory>

#include "arch/moonshine/moonshine_model.h"
#include "backend_kind.h"
#include "common/session/bound_session.h"
#include "env.h"

namespace velora {
namespace moonshine {

MoonshineSession::~MoonshineSession() {
    kv.free();
    enc_host.clear();
}

velora_status moonshine_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return init_bound_session<MoonshineSession>(model, arch, params, out, [model](MoonshineSession &s) {
        s.enc_flash = true;
        // Fused attention in the decoder defaults to off on Metal, while the encoder keeps it. The
        // environment overrides come after both defaults so that they win.
        s.dec_flash = static_cast<const MoonshineModel &>(*model).plan.primary_kind != backend_kind_metal;
        flash::apply_env_overrides(s.enc_flash, s.dec_flash);
    });
}

ggml_type kv_cache_type(const MoonshineSession &s) { return s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

} // namespace moonshine
} // namespace velora
