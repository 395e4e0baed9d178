#include "arch/voxtral_realtime/voxtral_realtime_session.h"

#include <memory>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "common/llm/greedy.h"
#include "env.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace voxtral_realtime {

void DelayScales::free() {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    scale_all = nullptr;
    columns.clear();
    delay = -1;
}

Session::~Session() {
    stream.ring.free();
    scales.free();
}

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const Model &m = static_cast<const Model &>(*model);
    auto s = std::make_unique<Session>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    s->n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s->kv.n_seq = 1;
    s->kv_batch.n_seq = 1;
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    const HParams &hp = m.hparams;
    // Whatever n_ctx asks, the decoder cache starts at 2048 positions and grows with the audio.
    if (!causal_lm::kv_init(s->kv, m.plan.primary, k_initial_kv, hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers,
                            llm::kv_element_type(s->kv_type))) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
