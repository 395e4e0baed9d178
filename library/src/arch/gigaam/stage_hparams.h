// The zapformer keys of the gigaam metadata: activation, front end, output norm, rotary base and the
// per-stage arrays with their geometry checks.
#pragma once

#include "arch/gigaam/hparams.h"

namespace velora {
namespace gigaam {

// Needs n_layers, d_model, subsampling_factor and feat_in already read.
velora_status read_zapformer(const gguf_context *ctx, GigaamHParams &hp);

} // namespace gigaam
} // namespace velora
