// The canary_qwen hook table.
#include "arch.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_session.h"
#include "arch/canary_qwen/run_parts.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "canary_qwen";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace canary_qwen
} // namespace velora
