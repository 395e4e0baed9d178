#include "arch/parakeet/run_support.h"

#include <cstring>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "env.h"
#include "graph_exec.h"

namespace velora {
namespace parakeet {
namespace {

constexpr int k_graph_nodes = 8192;

} // namespace

ggml_type attention_type(int32_t kv_type) {
    if (kv_type == 1) return GGML_TYPE_F32;
    if (kv_type == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

bool ensure_session_sched(ParakeetSession &s, const ParakeetModel &m) {
    return graph_exec::ensure_session_scheduler(s, m.plan, "parakeet", k_graph_nodes);
}

bool replace_compute_ctx(ParakeetSession &s, size_t bytes) {
    if (s.graph_ctx != nullptr) {
        s.on_scratch_released();
        ggml_free(s.graph_ctx);
        s.graph_ctx = nullptr;
    }
    s.graph_cache.clear();
    s.enc_out = nullptr;
    ggml_init_params ip = {bytes, nullptr, true};
    s.graph_ctx = ggml_init(ip);
    return s.graph_ctx != nullptr;
}

conformer::ConvPolicy encoder_conv_policy(const ParakeetHParams &hp, const char *backend_name) {
    const char *backend = backend_name != nullptr ? backend_name : "";
    const bool metal = std::strstr(backend, "Metal") != nullptr || std::strstr(backend, "metal") != nullptr;
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    policy.direct_conv0 = true;
    policy.direct_dw_module = conformer::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", true);
    policy.direct_dw_stem = conformer::resolve_conv_direct("VELORA_CONV_DIRECT_DW", "VELORA_CONV_NO_DIRECT_DW", !metal);
    policy.causal_stem = hp.att_context_style == att_chunked_limited;
    policy.extent_masks = hp.length_masking_enabled && !hp.length_masking_transformers;
    policy.pw_stem_f32 = hp.length_masking_enabled;
    return policy;
}

conformer::BlockParams encoder_block_params(const ParakeetHParams &hp, const conformer::ConvPolicy &policy,
                                            ggml_type attention_type) {
    conformer::BlockParams bp;
    bp.d_model = hp.d_model;
    bp.n_heads = hp.n_heads;
    bp.conv_kernel = hp.conv_kernel;
    bp.kv_type = attention_type;
    bool flash = true, second = false;
    flash::apply_env_overrides(flash, second);
    bp.flash_attn = flash;
    bp.policy = policy;
    bp.conv_pad_left = hp.conv_context_left;
    bp.conv_pad_right = hp.conv_context_right;
    bp.conv_norm_type = hp.conv_norm_type;
    return bp;
}

} // namespace parakeet
} // namespace velora
