// The canary_qwen hook table.
#include "arch.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_session.h"
#include "arch/canary_qwen/run_parts.h"

namespace velora {
namespace canary_qwen {

const Arch arch = batch_asr_arch("canary_qwen", load_header, load_weights, init_context, run, run_batch);

} // namespace canary_qwen
} // namespace velora
