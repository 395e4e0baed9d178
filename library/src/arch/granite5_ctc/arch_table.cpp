// The granite_speech5_ctc hook table: loading, sessions, the run and the batched run; no streaming,
// extensions, run validation or role tables.
#include "arch.h"
#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/granite5_ctc/granite5_ctc_session.h"
#include "arch/granite5_ctc/run.h"

namespace velora {
namespace granite5_ctc {

const Arch arch = batch_asr_arch("granite_speech5_ctc", load_header, load_weights, init_context, run, run_batch);

} // namespace granite5_ctc
} // namespace velora
