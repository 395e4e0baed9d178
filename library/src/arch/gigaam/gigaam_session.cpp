#include "arch/gigaam/gigaam_session.h"

#include <memory>

#include "arch/gigaam/gigaam_model.h"

namespace velora {
namespace gigaam {
namespace {

void trim(std::vector<float> &v) {
    if (v.capacity() * sizeof(float) > k_kept_buffer_bytes) std::vector<float>().swap(v);
}

} // namespace

void GigaamSession::on_scratch_released() {
    enc_out = nullptr;
    trim(mel);
    trim(window_mel);
    trim(enc);
}

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<GigaamSession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    *out = s.release();
    return VELORA_OK;
}

} // namespace gigaam
} // namespace velora
