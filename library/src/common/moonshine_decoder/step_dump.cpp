/*
 * Installs a pair of hooks that act on a single decoding step. The tensor is marked before
 * allocation and read after compute, so both hooks must test the same position and tensor name. A
 * graph without that tensor is passed over silently.
 */
#include "common/moonshine_decoder/step_dump.h"

#include "debug_dump.h"
#include "ggml.h"

namespace velora {
namespace moonshine_decoder {
namespace {

constexpr int k_dump_position = 20;

} // namespace

void add_raw_logits_dump(decode::StepDecoderHooks &hooks) {
    hooks.before_alloc = [](const decode::StepGraphIO &io, int32_t past) {
        if (past != k_dump_position) return;
        if (ggml_tensor *raw = ggml_graph_get_tensor(io.graph, "dec.logits_raw")) debug::mark_tensor_for_dump(raw);
    };
    hooks.after_compute = [](const decode::StepGraphIO &io, int32_t past) {
        if (past != k_dump_position) return;
        if (ggml_tensor *raw = ggml_graph_get_tensor(io.graph, "dec.logits_raw"))
            debug::dump_tensor("dec.logits_raw.gen20", raw, "decoder.logits_raw.gen");
    };
}

} // namespace moonshine_decoder
} // namespace velora
