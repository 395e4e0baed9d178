// The KV window of a reusable decoder step graph: the graph attends to size() cache positions of
// each of `streams` rows; the window doubles, up to a cap, when a step's position lies past it, and
// the additive F16 self-attention mask (0 visible, -inf hidden) is kept here for every row.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace decode {

class StepWindow {
  public:
    StepWindow() = default;
    // A window of `initial` positions (every position hidden) that may grow to `cap`.
    StepWindow(int32_t streams, int32_t initial, int32_t cap);

    int32_t size() const { return size_; }
    int32_t cap() const { return cap_; }
    int32_t streams() const { return streams_; }

    // Doubles the window until `position` lies inside it or the cap is reached. On a change the rows
    // show their first `position` positions and true is returned: the caller rebuilds its graph for
    // the new size.
    bool grow_to(int32_t position);

    // Every row shows its first `visible` positions and hides the rest.
    void reset(int32_t visible);

    // Shows `position` in every row.
    void reveal(int32_t position);

    // Shows `position` in row `row` alone.
    void reveal_row(int32_t row, int32_t position);

    const std::vector<ggml_fp16_t> &mask() const { return mask_; }

    // Uploads the mask to an F16 tensor of at least streams x size values.
    void upload(ggml_tensor *t) const;

  private:
    int32_t streams_ = 0;
    int32_t size_ = 0;
    int32_t cap_ = 0;
    std::vector<ggml_fp16_t> mask_;
};

} // namespace decode
} // namespace velora
