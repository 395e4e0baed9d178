// The medasr hook table: loading, sessions, the run and the batched run; no streaming, extensions or
// role tables.
#include "arch.h"
#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"

namespace velora {
namespace medasr {

const Arch arch = batch_asr_arch("medasr", load_header, load_weights, init_context, run, run_batch);

} // namespace medasr
} // namespace velora
