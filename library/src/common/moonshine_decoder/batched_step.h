// A batched step graph of the moonshine decoder readied for the lockstep decoder.
#pragma once

#include <vector>

#include "common/decode/lockstep.h"
#include "common/moonshine_decoder/graphs.h"
#include "velora.h"

namespace velora {

class SessionCore;

namespace moonshine_decoder {

// VELORA_ERR_GGUF_LOAD for a graph that failed to build, `oom("step graph allocation failed")` when
// it cannot be allocated (error site `site` of `family`); else the graph's cross mask, kept from the
// allocator's reuse because it is uploaded once per graph, holds `cross_mask` and `io` names the
// graph's step tensors.
velora_status ready_batched_step(SessionCore &s, const BatchStepGraph &g, const std::vector<float> &cross_mask,
                                 const char *family, int site, velora_status (*oom)(const char *), EncDecStepIO &io);

} // namespace moonshine_decoder
} // namespace velora
