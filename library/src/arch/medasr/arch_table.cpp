// The medasr hook table: loading, sessions, the run and the batched run; no streaming, extensions or
// role tables.
#include "arch.h"
#include "arch/medasr/medasr_model.h"
#include "arch/medasr/medasr_run.h"
#include "arch/medasr/medasr_session.h"

namespace velora {
namespace medasr {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "medasr";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace medasr
} // namespace velora
