// The hook bodies both conformer encoder-decoder families share: the init-context hook, and the
// run-batch hook's checks, its serial route and the choice between them.
#pragma once

#include <memory>

#include "arch.h"
#include "batch.h"
#include "common/transformer_decoder/encdec_model.h"
#include "common/transformer_decoder/encdec_session.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "velora.h"

namespace velora {
namespace transformer_decoder {

// A new `Session` bound to the model: VELORA_ERR_INVALID_ARGUMENT for a missing argument or a model
// of another family than `arch`.
template <class Session>
velora_status init_context(velora_model *model, const Arch *arch, const velora_session_params *params,
                           velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>();
    init_session(*s, model, static_cast<const EncDecModel &>(*model).plan, params);
    *out = s.release();
    return VELORA_OK;
}

// Each clip through the family's run hook `run`, one result set per clip.
inline velora_status run_clips_serially(velora_session *s, const float *const *pcm, const int *n_samples, int n,
                                        const velora_run_params *params, decltype(Arch::run) run) {
    return run_batch_serial(s, pcm, n_samples, n,
                            [&](const float *clip, int count) { return run(s, clip, count, params); });
}

// VELORA_ERR_INVALID_ARGUMENT for a missing input, a model of another family than `arch`, or one
// without backends or front end; then one clip, or a backend without the batched decoder, clip by
// clip through the table's run hook, else `batched(session, model)`.
template <class Session, class Model, class Batched>
velora_status route_batch(velora_session *base, const Arch *arch, const float *const *pcm, const int *n_samples, int n,
                          const velora_run_params *params, Batched batched) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr ||
        base->model->arch != arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    Session &s = static_cast<Session &>(*base);
    const Model &m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (n == 1 || !graph_exec::batched_route_available(m.plan, s.dec_flash))
        return run_clips_serially(base, pcm, n_samples, n, params, arch->run);
    return batched(s, m);
}

} // namespace transformer_decoder
} // namespace velora
