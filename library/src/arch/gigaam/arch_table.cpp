// The gigaam hook table: loading, sessions, the run and the batched run; no streaming, extensions or
// role tables.
#include "arch.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"

namespace velora {
namespace gigaam {

const Arch arch = batch_asr_arch("gigaam", load_header, load_weights, init_context, run, run_batch);

} // namespace gigaam
} // namespace velora
