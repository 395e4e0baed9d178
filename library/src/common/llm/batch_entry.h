// The checks that open an audio-LLM family's run_batch hook, whether the batch must run one
// utterance at a time, and the hook built from the two paths.
#pragma once

#include "debug_dump.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace llm {

template <class Session, class Model> struct BatchEntry {
    Session *session = nullptr; // null: the call is refused with VELORA_ERR_INVALID_ARGUMENT
    const Model *model = nullptr;
    // The decoder's flash attention is off, there is one utterance, or the debug dump is on: no
    // batched decode.
    bool serial = false;
};

// The session and model of a run_batch call, after debug::init(); none for a NULL session, audio or
// counts, no utterance, no model, or a model without backends or without the front end `ready`
// finds built.
template <class Session, class Model, class Ready>
BatchEntry<Session, Model> enter_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                                       Ready ready) {
    BatchEntry<Session, Model> e;
    if (base == nullptr || pcm == nullptr || counts == nullptr || n < 1 || base->model == nullptr) return e;
    auto &s = static_cast<Session &>(*base);
    const auto &m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty() || !ready(m)) return e;
    debug::init();
    e.session = &s;
    e.model = &m;
    e.serial = !s.dec_flash || n == 1 || debug::enabled();
    return e;
}

// The same for a model whose front end is its `mel`.
template <class Session, class Model>
BatchEntry<Session, Model> enter_batch(velora_session *base, const float *const *pcm, const int *counts, int n) {
    return enter_batch<Session, Model>(base, pcm, counts, n, [](const Model &m) { return m.mel.has_value(); });
}

// The run_batch hook of a family whose batch either runs serially or is decoded together: the
// refusals of enter_batch, then serial(session, pcm, counts, n, params) where the batch runs
// serially, else batched(session, model, pcm, counts, n, params).
template <class Session, class Model, class Serial, class Batched>
velora_status dispatch_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                             const velora_run_params *params, Serial serial, Batched batched) {
    const BatchEntry<Session, Model> e = enter_batch<Session, Model>(base, pcm, counts, n);
    if (e.session == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (e.serial) return serial(*e.session, pcm, counts, n, params);
    return batched(*e.session, *e.model, pcm, counts, n, params);
}

} // namespace llm
} // namespace velora
