/*
 * Creates and tears down the per-session state: decoder caches through the shared llm setup, plus
 * the delay scales and the encoder ring, which the destructor releases.
 */
#include "arch/voxtral_realtime/voxtral_realtime_session.h"

#include <memory>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "teardown.h"

namespace velora {
namespace voxtral_realtime {

// The columns are views of scale_all, so they are dropped with it, and delay returns to -1 to mark
// that no scales are held.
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
    // Both caches are set to one sequence before init_session receives the session.
    s->kv.n_seq = 1;
    s->kv_batch.n_seq = 1;
    const HParams &hp = m.hparams;
    // Whatever n_ctx asks, the decoder cache starts at 2048 positions and grows with the audio.
    const llm::KvShape shape{hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers};
    if (velora_status st =
            llm::init_session(*s, model, params, m.plan.primary, k_initial_kv, shape, "voxtral_realtime"))
        return st;
    *out = s.release();
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
