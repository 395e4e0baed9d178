// The voxtral hook table.
#include "arch.h"
#include "arch/voxtral/run_parts.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_session.h"

namespace velora {
namespace voxtral {

const Arch arch = batch_asr_arch("voxtral", load_header, load_weights, init_context, run, run_batch);

} // namespace voxtral
} // namespace velora
