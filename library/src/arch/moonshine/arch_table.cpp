// The moonshine hook table.
#include "arch.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_run.h"
#include "arch/moonshine/moonshine_session.h"

namespace velora {
namespace moonshine {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "moonshine";
    a.load_header = moonshine_load_header;
    a.load_weights = moonshine_load_weights;
    a.init_context = moonshine_init_context;
    a.run = moonshine_run;
    a.run_batch = moonshine_run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace moonshine
} // namespace velora
