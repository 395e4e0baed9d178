// The gigaam hook table: loading, sessions, the run and the batched run; no streaming, extensions or
// role tables.
#include "arch.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"

namespace velora {
namespace gigaam {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "gigaam";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace gigaam
} // namespace velora
