#include "arch/funasr_nano/funasr_nano_session.h"

#include <memory>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "common/llm/greedy.h"
#include "env.h"
#include "log.h"

namespace velora {
namespace funasr_nano {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const FunAsrNanoModel &m = static_cast<const FunAsrNanoModel &>(*model);
    auto s = std::make_unique<FunAsrNanoSession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    s->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    const DecoderHParams &d = m.hparams.dec;
    if (!causal_lm::kv_init(s->kv, m.plan.primary, k_initial_kv, d.head_dim, d.n_kv_heads, d.n_layers,
                            llm::kv_element_type(s->kv_type))) {
        log_msg(VELORA_LOG_ERROR,
                "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                "layers) — out of memory.",
                d.n_kv_heads, d.head_dim, d.n_layers);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return VELORA_OK;
}

} // namespace funasr_nano
} // namespace velora
