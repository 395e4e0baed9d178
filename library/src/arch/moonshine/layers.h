// Moonshine's network pieces: the decoder kit's layers (norm, rotated heads, attention with a padded
// head width, the gated feed-forward), and the kit's view of the
// family's decoder weights and hyper-parameters.
#pragma once

#include "arch/moonshine/catalog.h"
#include "arch/moonshine/hparams.h"
#include "common/moonshine_decoder/layers.h"
#include "common/moonshine_decoder/weights.h"
#include "ggml.h"

namespace velora {
namespace moonshine {
namespace detail {

using namespace moonshine_decoder::layers;

} // namespace detail

// The decoder kit's view of the weights: the tied head, the final norm and the decoder blocks.
moonshine_decoder::DecoderWeights decoder_weights(const MoonshineWeights &w);

// The decoder kit's configuration: the decoder's layers, width, heads and rotary geometry.
moonshine_decoder::DecoderConfig decoder_config(const MoonshineHParams &hp);

} // namespace moonshine
} // namespace velora
