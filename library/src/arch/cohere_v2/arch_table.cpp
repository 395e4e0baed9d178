// The cohere_v2 hook table: clips and batches, no streaming, no extension kinds, no role tables.
#include "arch.h"
#include "arch/cohere_v2/cohere_v2_model.h"
#include "arch/cohere_v2/cohere_v2_session.h"
#include "arch/cohere_v2/run.h"

namespace velora {
namespace cohere_v2 {

const Arch arch = batch_asr_arch("cohere_v2", load_header, load_weights, init_context, run, run_batch);

} // namespace cohere_v2
} // namespace velora
