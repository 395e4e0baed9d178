// The cohere hook table.
#include "arch.h"
#include "arch/cohere/cohere_model.h"
#include "arch/cohere/cohere_run.h"
#include "arch/cohere/cohere_session.h"

namespace velora {
namespace cohere {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "cohere_asr";
    a.load_header = cohere_load_header;
    a.load_weights = cohere_load_weights;
    a.init_context = cohere_init_context;
    a.run = cohere_run;
    a.run_batch = cohere_run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace cohere
} // namespace velora
