// The funasr_nano hook table.
#include "arch.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_session.h"
#include "arch/funasr_nano/run_parts.h"

namespace velora {
namespace funasr_nano {

const Arch arch = batch_asr_arch("funasr_nano", load_header, load_weights, init_context, run, run_batch);

} // namespace funasr_nano
} // namespace velora
