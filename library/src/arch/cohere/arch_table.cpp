// The cohere hook table.
#include "arch.h"
#include "arch/cohere/cohere_model.h"
#include "arch/cohere/cohere_run.h"
#include "arch/cohere/cohere_session.h"

namespace velora {
namespace cohere {

const Arch arch = batch_asr_arch("cohere_asr", cohere_load_header, cohere_load_weights, cohere_init_context, cohere_run,
                                 cohere_run_batch);

} // namespace cohere
} // namespace velora
