// One moonshine decoder block over an encoder-decoder KV cache, and the arg-max tail of the step
// graphs: the pieces the single-stream graphs share.
#pragma once

#include <functional>

#include "common/decode/encdec_kv_cache.h"
#include "common/moonshine_decoder/weights.h"
#include "ggml.h"

namespace velora {
namespace moonshine_decoder {

// Writes one layer's new rotated keys and values (D, n) into the self cache, expanded into the graph.
using KvWriter = std::function<void(ggml_tensor *k, ggml_tensor *v, int layer)>;

// One decoder layer over the single-stream cache: rotary self-attention over the first n_kv_span
// rows after `write` stored the new rows, cross-attention over the T_enc cached cross rows (no
// mask), gated feed-forward (residuals included).
ggml_tensor *decoder_layer_cached(ggml_context *ctx, const DecoderBlock &b, const DecoderConfig &c,
                                  decode::EncDecKvCache &cache, int layer, ggml_tensor *x, ggml_tensor *pos,
                                  int n_kv_span, ggml_tensor *self_mask, int T_enc, bool flash, const KvWriter &write);

// The arg-max (lowest id among ties) of the head over x, named "step.argmax", marked as the graph's
// output and expanded into gf.
ggml_tensor *step_argmax(ggml_context *ctx, ggml_cgraph *gf, const DecoderWeights &w, ggml_tensor *x);

} // namespace moonshine_decoder
} // namespace velora
