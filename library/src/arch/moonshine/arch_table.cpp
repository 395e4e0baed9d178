// The moonshine hook table.
#include "arch.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_run.h"
#include "arch/moonshine/moonshine_session.h"

namespace velora {
namespace moonshine {

// The hooks are passed by position: header before weights, then session creation, then the single
// run before the batched one.
const Arch arch = batch_asr_arch("moonshine", moonshine_load_header, moonshine_load_weights, moonshine_init_context,
                                 moonshine_run, moonshine_run_batch);

} // namespace moonshine
} // namespace velora
