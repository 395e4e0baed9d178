#include "arch/voxtral/voxtral_session.h"

#include <memory>

#include "arch/voxtral/voxtral_model.h"

namespace velora {
namespace voxtral {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const VoxtralModel &m = static_cast<const VoxtralModel &>(*model);
    auto s = std::make_unique<VoxtralSession>();
    const VoxtralHParams &hp = m.hparams;
    const llm::KvShape shape{hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    if (velora_status st = llm::init_session(*s, model, params, m.plan.primary, k_initial_kv, shape, "voxtral"))
        return st;
    *out = s.release();
    return VELORA_OK;
}

} // namespace voxtral
} // namespace velora
