// The sava hook table: loading, and the voice-activity and turn operation tables; no speech
// recognition, streaming or extension hooks.
#include "arch.h"
#include "arch/sava/sava_model.h"
#include "arch/sava/sessions.h"

namespace velora {
namespace sava {
namespace {

constexpr Arch make_arch() {
    Arch a = loaded_arch("sava", load_header, load_weights);
    a.vad_ops = &k_vad_ops;
    a.turn_ops = &k_turn_ops;
    return a;
}

} // namespace

const VadOps k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score, vad_lookahead_frames};
// A streaming turn model: no clip scoring.
const TurnOps k_turn_ops = {turn_info, turn_new_session, nullptr, turn_reset, turn_step, turn_step_batch};

const Arch arch = make_arch();

} // namespace sava
} // namespace velora
