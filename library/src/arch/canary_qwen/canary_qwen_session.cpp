/*
 * Creates sessions through the shared kit, renews their compute context and computes the encoder's
 * position table on the host.
 */
#include "arch/canary_qwen/canary_qwen_session.h"

#include "arch/canary_qwen/canary_qwen_model.h"
#include "common/fastconformer/encoder_inputs.h"
#include "common/llm/record_session.h"
#include "env.h"
#include "graph_exec.h"

namespace velora {
namespace canary_qwen {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return llm::init_record_session<CanaryQwenSession, CanaryQwenModel>(
        model, params, out, arch, k_initial_kv, "canary_qwen", [](CanaryQwenSession &s) {
            s.enc_flash = false;
            // The override call gets a copy of the decoder switch, so only the encoder's setting
            // changes here.
            bool dec = s.dec_flash;
            flash::apply_env_overrides(s.enc_flash, dec);
        });
}

velora_status reset_ctx(CanaryQwenSession &s, int32_t mib) {
    // The cast precedes the shift to keep 64 bits: 8 MiB becomes 8388608 bytes.
    if (mib < 1 || !graph_exec::new_compute_ctx(s, static_cast<uint64_t>(mib) << 20)) return VELORA_ERR_OUT_OF_MEMORY;
    return VELORA_OK;
}

// T = 3 gives 5 rows for positions 2 down to -2; T below 1 asks for no rows.
void build_relpos_emb_host(std::vector<float> &table, std::vector<float> &inv_freq, int32_t d, int32_t T) {
    // Row r is position (2T - 1 + 1) / 2 - 1 - r = T - 1 - r; fill_pos_table zero-fills first.
    fastconformer::fill_pos_table(table, inv_freq, d, T >= 1 ? 2 * T - 1 : 0, T - 1);
}

} // namespace canary_qwen
} // namespace velora
