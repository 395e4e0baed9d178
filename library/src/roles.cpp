// The role check made after every model load.
#include "arch.h"
#include "log.h"
#include "model.h"

namespace velora {
namespace {

constexpr uint32_t k_known_roles = 32; // roles of this value or more set an unknown bit

// Why a TURN model's table cannot serve it, or NULL.
const char *turn_ops_mismatch(const velora_model *model, const TurnOps &ops) {
    // `info` is called just below, so its pointer has to be checked before any size can be looked
    // at.
    if (ops.info == nullptr || ops.new_session == nullptr)
        return "sets the TURN role with a turn ops table missing info / new_session";
    const TurnInfo info = ops.info(model);
    if (info.frame_samples < 0 || info.max_audio_samples < 0 || info.lookahead_frames < 0)
        return "reports negative turn sizes";
    // A frame size of 0 selects the clip kind, which needs only score_clip; a positive one selects
    // streaming, which needs step and reset and must report no clip limit.
    if (info.frame_samples == 0) return ops.score_clip == nullptr ? "is a clip TURN model without score_clip" : nullptr;
    if (ops.step == nullptr || ops.reset == nullptr) return "is a streaming TURN model without step / reset";
    if (info.max_audio_samples != 0) return "is a streaming TURN model with max_audio_samples > 0";
    return nullptr;
}

// Returns the first mismatch found, worded to follow "arch 'name'" in the log line of
// resolve_roles, or NULL when each role set has what it needs.
const char *role_mismatch(const velora_model *model, const Arch &a) {
    const uint32_t roles = model->roles;
    const bool hooks = a.init_context != nullptr && a.run != nullptr;
    if (roles == 0) return "serves no role";
    // One unknown bit refuses the model even beside known ones: 33 is 32 + 1, so it fails here.
    if (roles >= k_known_roles) return "sets an unknown role bit";
    if ((roles & VELORA_ROLE_ASR) != 0 && !hooks) return "sets the ASR role without init_context / run hooks";
    if ((roles & VELORA_ROLE_DIARIZE) != 0 && a.diarize_ops == nullptr)
        return "sets the DIARIZE role without a diarize ops table";
    if ((roles & VELORA_ROLE_LANGID) != 0 && a.langid_ops == nullptr)
        return "sets the LANGID role without a langid ops table";
    if ((roles & VELORA_ROLE_VAD) != 0 && a.vad_ops == nullptr) return "sets the VAD role without a vad ops table";
    if ((roles & VELORA_ROLE_TURN) != 0) {
        if (a.turn_ops == nullptr) return "sets the TURN role without a turn ops table";
        // The TURN check can return directly because it is the last one; a role check added after
        // it would be skipped for TURN models.
        return turn_ops_mismatch(model, *a.turn_ops);
    }
    return nullptr;
}

} // namespace

velora_status resolve_roles(velora_model *model) {
    if (model == nullptr || model->arch == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    const Arch &a = *model->arch;
    // A model that set no role but has both hooks counts as ASR. This has to come before
    // role_mismatch, which refuses a role mask of 0, and the value stays in the model.
    if (model->roles == 0 && a.init_context != nullptr && a.run != nullptr) model->roles = VELORA_ROLE_ASR;
    const char *message = role_mismatch(model, a);
    if (message == nullptr) return VELORA_OK;
    log_msg(VELORA_LOG_ERROR, "velora_model_load_file: arch '%s' %s (roles 0x%x)",
            a.name != nullptr ? a.name : "(unknown)", message, model->roles);
    return VELORA_ERR_NOT_IMPLEMENTED;
}

} // namespace velora
