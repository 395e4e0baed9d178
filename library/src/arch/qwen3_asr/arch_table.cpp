// The qwen3_asr hook table.
#include "arch.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_session.h"
#include "arch/qwen3_asr/run_parts.h"

namespace velora {
namespace qwen3_asr {

const Arch arch = batch_asr_arch("qwen3_asr", load_header, load_weights, init_context, run, run_batch);

} // namespace qwen3_asr
} // namespace velora
