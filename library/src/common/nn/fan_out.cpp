/*
 * Replays a single-threaded graph operation as many numbered parts on the shared pool.
 */
#include "common/nn/fan_out.h"

#include "work_pool.h"

namespace velora {
namespace ops {

bool fan_out(ggml_custom_op_t op, ggml_tensor *dst, int nth, void *userdata) {
    const int width = fan_out_width();
    if (nth != 1 || width <= 1) return false;
    const int parts = width * k_parts_per_participant;
    // With width 2, parts is 8, so op's own nested fan_out call returns false and recursion ends.
    WorkPool::shared().run(parts, width - 1, [&](int part) { op(dst, part, parts, userdata); });
    return true;
}

} // namespace ops
} // namespace velora
