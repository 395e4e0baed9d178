/*
 * Opens a session by handing this family's types, arch and initial cache size to the shared
 * record-session code, which does the work.
 */
#include "arch/qwen3_asr/qwen3_asr_session.h"

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "common/llm/record_session.h"

namespace velora {
namespace qwen3_asr {

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return llm::init_record_session<QwenAsrSession, QwenAsrModel>(model, params, out, arch, k_initial_kv, "qwen3_asr");
}

} // namespace qwen3_asr
} // namespace velora
