// The granite_speech_nar hook table: no batched run, no streaming, no extension kinds, no run
// validation and no role tables.
#include "arch.h"
#include "arch/granite_nar/nar_model.h"
#include "arch/granite_nar/nar_session.h"
#include "arch/granite_nar/run.h"

namespace velora {
namespace granite_nar {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "granite_speech_nar";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace granite_nar
} // namespace velora
