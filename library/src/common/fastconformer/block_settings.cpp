/*
 * Turns hyperparameters, the backend's name and environment switches into the setting structs that
 * the graph builders take. The convolution policy is made first, because the block settings carry
 * it along.
 */
#include "common/fastconformer/block_settings.h"

#include <cstring>

#include "env.h"

namespace velora {
namespace fastconformer {

conformer::ConvPolicy encoder_conv_policy(const EncoderHParams &hp, const char *backend_name) {
    // strstr needs a real string, so a null name becomes an empty one and counts as not Metal.
    const char *backend = backend_name != nullptr ? backend_name : "";
    const bool metal = std::strstr(backend, "Metal") != nullptr || std::strstr(backend, "metal") != nullptr;
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    policy.direct_conv0 = true;
    policy.direct_dw_module = conformer::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", true);
    // Module and stem obey the same two environment names; only the default differs, so on Metal
    // the module starts direct and the stem does not.
    policy.direct_dw_stem = conformer::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", !metal);
    policy.causal_stem = hp.att_context_style == att_chunked_limited;
    policy.extent_masks = hp.length_masking_enabled && !hp.length_masking_transformers;
    policy.pw_stem_f32 = hp.length_masking_enabled;
    policy.fused_stem = true;
    return policy;
}

conformer::BlockParams encoder_block_params(const EncoderHParams &hp, const conformer::ConvPolicy &policy,
                                            ggml_type attention_type) {
    conformer::BlockParams bp;
    bp.d_model = hp.d_model;
    bp.n_heads = hp.n_heads;
    bp.conv_kernel = hp.conv_kernel;
    bp.kv_type = attention_type;
    // The override call takes two flags; only the first is used here.
    bool flash = true, second = false;
    flash::apply_env_overrides(flash, second);
    bp.flash_attn = flash;
    bp.policy = policy;
    bp.conv_pad_left = hp.conv_context_left;
    bp.conv_pad_right = hp.conv_context_right;
    bp.conv_norm_type = hp.conv_norm_type;
    return bp;
}

} // namespace fastconformer
} // namespace velora
