// The sensevoice hook table.
#include "arch.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "arch/sensevoice/sensevoice_session.h"

namespace velora {
namespace sensevoice {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "sensevoice";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace sensevoice
} // namespace velora
