/*
 * Makes a session for a loaded model of this family and gives it its first cache; ownership passes
 * to the caller only when set-up succeeds.
 */
#include "arch/funasr_nano/funasr_nano_session.h"

#include <memory>

#include "arch/funasr_nano/funasr_nano_model.h"

namespace velora {
namespace funasr_nano {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    // The arch comparison must come before the static_cast, which does no check of its own.
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const FunAsrNanoModel &m = static_cast<const FunAsrNanoModel &>(*model);
    auto s = std::make_unique<FunAsrNanoSession>();
    const DecoderHParams &d = m.hparams.dec;
    const llm::KvShape shape{d.head_dim, d.n_kv_heads, d.n_layers};
    if (velora_status st = llm::init_session(*s, model, params, m.plan.primary, k_initial_kv, shape, k_family))
        return st;
    *out = s.release();
    return VELORA_OK;
}

} // namespace funasr_nano
} // namespace velora
