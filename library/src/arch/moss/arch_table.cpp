// The moss hook table.
#include "arch.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_session.h"
#include "arch/moss/run_parts.h"

namespace velora {
namespace moss {

const Arch arch = batch_asr_arch("moss", load_header, load_weights, init_context, run, run_batch);

} // namespace moss
} // namespace velora
