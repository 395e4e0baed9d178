// The cohere_v2 hook table.
#include "arch.h"
#include "arch/cohere_v2/cohere_v2_model.h"
#include "arch/cohere_v2/cohere_v2_session.h"
#include "arch/cohere_v2/run.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "cohere_v2";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace cohere_v2
} // namespace velora
