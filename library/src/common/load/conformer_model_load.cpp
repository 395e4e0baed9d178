/*
 * Prepares two things while a model loads: the mel front end, from fixed settings plus the file's
 * tables, and the list of pointwise weights to widen. Each function stops with a status the loader
 * can pass on.
 */
#include "common/load/conformer_model_load.h"

#include "common/nn/sgemm_kernel.h"
#include "weights.h"

namespace velora {
namespace fastconformer {

velora_status install_nemo_mel(const FrontendHParams &fe, const gguf_context *gguf, const std::string &path,
                               const char *caller, std::optional<MelFrontend> &mel) {
    // The shared configuration comes first, because the assignments below override its padding,
    // window and normalisation.
    MelConfig cfg = mel_config(fe);
    cfg.pad_mode = fe.pad_mode;
    cfg.window = "hann_symmetric";
    cfg.normalize = "per_feature";
    const size_t bank = static_cast<size_t>(fe.num_mels) * static_cast<size_t>(fe.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank", bank, caller, cfg.filterbank);
    if (r != load_common::f32_read_ok && r != load_common::f32_read_absent) return VELORA_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(gguf, path, "frontend.window", static_cast<size_t>(fe.win_length), caller,
                                             cfg.window_coeffs);
    if (r != load_common::f32_read_ok && r != load_common::f32_read_absent) return VELORA_ERR_GGUF_LOAD;
    // Both tables have been read by now, so an earlier failure leaves the existing front end
    // untouched.
    mel.reset();
    mel.emplace(cfg);
    return VELORA_OK;
}

// When the packed kernel is available, this returns success without touching ctx or buffer, so
// success does not imply that copies were made.
velora_status promote_pointwise_to_f32(std::vector<Block> &blocks, const BackendPlan &plan, const char *caller,
                                       ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
    // The packed kernel widens F16 weights exactly while it packs them: no F32 copies are needed.
    if (ops::packed_sgemm_available()) return VELORA_OK;
    std::vector<load_common::ConvPwF32Slot> slots;
    for (Block &b : blocks) {
        // A slot holds the address of the block's own pointer, so blocks must not be resized until
        // the promotion below returns. Absent weights and those of other types are skipped.
        if (b.pointwise1_w != nullptr && b.pointwise1_w->type == GGML_TYPE_F16)
            slots.push_back({&b.pointwise1_w, b.pointwise1_w});
        if (b.pointwise2_w != nullptr && b.pointwise2_w->type == GGML_TYPE_F16)
            slots.push_back({&b.pointwise2_w, b.pointwise2_w});
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, caller, ctx, buffer);
}

} // namespace fastconformer
} // namespace velora
