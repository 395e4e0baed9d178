// The granite_speech5_ctc hook table: loading, sessions, the run and the batched run; no streaming,
// extensions, run validation or role tables.
#include "arch.h"
#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/granite5_ctc/granite5_ctc_session.h"
#include "arch/granite5_ctc/run.h"

namespace velora {
namespace granite5_ctc {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "granite_speech5_ctc";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace granite5_ctc
} // namespace velora
