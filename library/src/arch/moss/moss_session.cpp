#include "arch/moss/moss_session.h"

#include <memory>

#include "arch/moss/moss_model.h"

namespace velora {
namespace moss {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const MossModel &m = static_cast<const MossModel &>(*model);
    auto s = std::make_unique<MossSession>();
    const MossHParams &hp = m.hparams;
    const llm::KvShape shape{hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    if (velora_status st = llm::init_session(*s, model, params, m.plan.primary, k_initial_kv, shape, "moss")) return st;
    *out = s.release();
    return VELORA_OK;
}

} // namespace moss
} // namespace velora
