// The sensevoice hook table.
#include "arch.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"

namespace velora {
namespace sensevoice {

const Arch arch = batch_asr_arch("sensevoice", load_header, load_weights, init_context, run, run_batch);

} // namespace sensevoice
} // namespace velora
