/*
 * Creates whisper sessions and frees their decoder cache and encoder output on destruction.
 */
#include "arch/whisper/whisper_session.h"

#include <memory>

#include "arch/whisper/whisper_model.h"
#include "common/session/bound_session.h"
#include "env.h"

namespace velora {
namespace whisper {

WhisperSession::~WhisperSession() {
    kv.free();
    enc_out.free();
}

velora_status whisper_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return init_bound_session<WhisperSession>(model, arch, params, out, [](WhisperSession &s) {
        s.kv.free();
        // Both flash flags start on and the environment is applied afterwards, so an override has
        // the last word.
        s.enc_flash = true;
        s.dec_flash = true;
        flash::apply_env_overrides(s.enc_flash, s.dec_flash);
    });
}

} // namespace whisper
} // namespace velora
