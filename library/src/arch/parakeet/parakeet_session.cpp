#include "arch/parakeet/parakeet_session.h"

#include <memory>

#include "arch/parakeet/parakeet_model.h"
#include "log.h"

namespace velora {
namespace parakeet {

void ParakeetSession::on_scratch_released() { enc_out = nullptr; }

velora_status parakeet_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<ParakeetSession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    *out = s.release();
    return VELORA_OK;
}

velora_status parakeet_stream_validate(const velora_session *s, const velora_run_params *rp,
                                       const velora_stream_params *sp) {
    (void)rp;
    (void)sp;
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const auto &m = static_cast<const ParakeetModel &>(*s->model);
    if (m.hparams.head_kind != HEAD_RNNT) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: streaming needs an RNN-T head; this model's head is %s",
                m.hparams.head_kind == HEAD_TDT ? "TDT" : "CTC");
        return VELORA_ERR_NOT_IMPLEMENTED;
    }
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora
