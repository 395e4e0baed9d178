#include "arch/canary/canary_session.h"

#include <memory>

#include "arch/canary/canary_model.h"
#include "backend_kind.h"
#include "env.h"

namespace velora {
namespace canary {
namespace {

// The smallest session record that carries n_ctx.
constexpr size_t k_session_params_with_n_ctx = 20;

} // namespace

CanarySession::~CanarySession() { kv.free(); }

velora_status canary_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const CanaryModel &m = static_cast<const CanaryModel &>(*model);
    auto s = std::make_unique<CanarySession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    s->n_ctx = params != nullptr && params->struct_size >= k_session_params_with_n_ctx ? params->n_ctx : 0;
    s->enc_flash = m.plan.primary_kind != backend_kind_metal;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    *out = s.release();
    return VELORA_OK;
}

ggml_type kv_cache_type(const CanarySession &s) { return s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

ggml_type encoder_kv_type(const CanarySession &s) {
    if (s.kv_type == 1) return GGML_TYPE_F32;
    if (s.kv_type == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

} // namespace canary
} // namespace velora
