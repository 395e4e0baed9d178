// The init-context hook of an audio-LLM family whose hyper-parameters derive from DecoderRecord.
#pragma once

#include <functional>
#include <memory>

#include "arch.h"
#include "common/llm/audio_llm.h"
#include "common/llm/decoder_record.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace llm {

// A Session for a model of type Model (its `hparams` a DecoderRecord): 1 unless the model is one of
// `arch`'s, then init_session with a first cache of initial_kv positions, then `after` (may be empty)
// on the new session; on success *out holds it.
template <class Session, class Model>
velora_status init_record_session(velora_model *model, const velora_session_params *params, velora_session **out,
                                  const Arch &arch, int32_t initial_kv, const char *family,
                                  const std::function<void(Session &)> &after = {}) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    const Model &m = static_cast<const Model &>(*model);
    auto s = std::make_unique<Session>();
    if (velora_status st =
            init_session(*s, model, params, m.plan.primary, initial_kv, record_kv_shape(m.hparams), family))
        return st;
    if (after) after(*s);
    *out = s.release();
    return VELORA_OK;
}

} // namespace llm
} // namespace velora
