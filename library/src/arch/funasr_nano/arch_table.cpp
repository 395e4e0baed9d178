// The funasr_nano hook table.
#include "arch.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_session.h"
#include "arch/funasr_nano/run_parts.h"

namespace velora {
namespace funasr_nano {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "funasr_nano";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace funasr_nano
} // namespace velora
