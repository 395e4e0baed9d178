// The granite_speech hook table.
#include "arch.h"
#include "arch/granite/granite_model.h"
#include "arch/granite/granite_session.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run.h"

namespace velora {
namespace granite {
namespace {

// Starts from Arch's own defaults, so a field not assigned here keeps its default. Being
// constexpr, it can be evaluated at compile time for the table below.
constexpr Arch make_arch() {
    Arch a;
    a.name = "granite_speech";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    a.run_validate = run_validate;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace granite
} // namespace velora
