// The canary hook table.
#include "arch.h"
#include "arch/canary/canary_model.h"
#include "arch/canary/canary_run.h"
#include "arch/canary/canary_session.h"

namespace velora {
namespace canary {
namespace {

// Passes batch_asr_arch the five load, context and run hooks. run_validate is not among its
// arguments, so it is assigned afterwards.
constexpr Arch make_arch() {
    Arch a = batch_asr_arch("canary", canary_load_header, canary_load_weights, canary_init_context, canary_run,
                            canary_run_batch);
    a.run_validate = canary_run_validate;
    return a;
}

} // namespace

// CanaryModel stores this object's address, which canary_load_weights compares.
const Arch arch = make_arch();

} // namespace canary
} // namespace velora
