// The canary hook table.
#include "arch.h"
#include "arch/canary/canary_model.h"
#include "arch/canary/canary_run.h"
#include "arch/canary/canary_session.h"

namespace velora {
namespace canary {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "canary";
    a.load_header = canary_load_header;
    a.load_weights = canary_load_weights;
    a.init_context = canary_init_context;
    a.run = canary_run;
    a.run_batch = canary_run_batch;
    a.run_validate = canary_run_validate;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace canary
} // namespace velora
