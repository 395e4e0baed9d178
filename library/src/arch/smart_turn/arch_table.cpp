// The smart_turn hook table: loading and the turn operations of a clip model; no speech
// recognition, streaming or extension hooks.
#include "arch.h"
#include "arch/smart_turn/smart_turn_model.h"
#include "arch/smart_turn/turn_session.h"

namespace velora {
namespace smart_turn {
namespace {

constexpr Arch make_arch() {
    Arch a = loaded_arch("smart_turn", load_header, load_weights);
    a.turn_ops = &k_turn_ops;
    return a;
}

} // namespace

// A clip model: no streaming steps.
const TurnOps k_turn_ops = {turn_info, turn_new_session, score_clip, nullptr, nullptr, nullptr};

const Arch arch = make_arch();

} // namespace smart_turn
} // namespace velora
