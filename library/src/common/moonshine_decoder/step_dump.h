// The debug dump of a moonshine decoder's greedy steps: the step at position 20 keeps its raw logits
// (the fresh route's graph has them) and writes them as "dec.logits_raw.gen20".
#pragma once

#include "common/decode/step_decoder.h"

namespace velora {
namespace moonshine_decoder {

// Sets the hooks' before_alloc and after_compute to mark and dump that step's raw logits.
void add_raw_logits_dump(decode::StepDecoderHooks &hooks);

} // namespace moonshine_decoder
} // namespace velora
