// The silero_vad hook table and its voice-activity operations.
#include "arch.h"
#include "arch/silero_vad/bin_loader.h"
#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/vad_session.h"

namespace velora {
namespace silero_vad {
namespace {

constexpr LegacyLayout k_legacy_layout = {claims_legacy_file, load_from_bin_header, load_from_bin_weights};

constexpr Arch make_arch() {
    Arch a = loaded_arch("silero_vad", load_header, load_weights);
    a.vad_ops = &k_vad_ops;
    a.legacy_layout = &k_legacy_layout;
    return a;
}

} // namespace

// No lookahead: every frame is scored from its own audio.
const VadOps k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score, nullptr};

const Arch arch = make_arch();

} // namespace silero_vad
} // namespace velora
