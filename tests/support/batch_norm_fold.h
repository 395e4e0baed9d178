// The batch-norm fold of a conformer block held against the fixture's statistics.
#pragma once

#include <string>

#include "fixtures/fixture_base.h"
#include "ggml.h"

namespace velora_test {

// scale = gamma / sqrt(var + eps) and shift = beta - mean x scale on every channel, the statistics
// read through `values` as prefix + "weight", "bias", "running_mean" and "running_var"; both tensors
// F32 with one value a channel. `label` names the block in the failure lines.
void expect_folded_batch_norm(const FixtureValues &values, const std::string &prefix, const ggml_tensor *scale,
                              const ggml_tensor *shift, const std::string &label = "", double eps = 1e-5);

} // namespace velora_test
