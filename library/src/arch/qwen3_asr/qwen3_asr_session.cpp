#include "arch/qwen3_asr/qwen3_asr_session.h"

#include <memory>

#include "arch/qwen3_asr/qwen3_asr_model.h"

namespace velora {
namespace qwen3_asr {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const QwenAsrModel &m = static_cast<const QwenAsrModel &>(*model);
    auto s = std::make_unique<QwenAsrSession>();
    const QwenAsrHParams &hp = m.hparams;
    const llm::KvShape shape{hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
    if (velora_status st = llm::init_session(*s, model, params, m.plan.primary, k_initial_kv, shape, "qwen3_asr"))
        return st;
    *out = s.release();
    return VELORA_OK;
}

} // namespace qwen3_asr
} // namespace velora
