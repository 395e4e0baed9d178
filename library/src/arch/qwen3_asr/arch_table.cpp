// The qwen3_asr hook table.
#include "arch.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_session.h"
#include "arch/qwen3_asr/run_parts.h"

namespace velora {
namespace qwen3_asr {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "qwen3_asr";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace qwen3_asr
} // namespace velora
