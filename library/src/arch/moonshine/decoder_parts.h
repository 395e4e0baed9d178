// Pieces shared by the single-stream and batched moonshine decoder graphs.
#pragma once

#include <functional>

#include "arch/moonshine/catalog.h"
#include "arch/moonshine/hparams.h"
#include "arch/moonshine/layers.h"
#include "common/decode/encdec_kv_cache.h"
#include "common/nn/argmax.h"
#include "common/nn/gelu.h"
#include "ggml.h"

namespace velora {
namespace moonshine {
namespace detail {

// Writes one layer's new rotated keys and values (D, n) into the self cache, expanded into the graph.
using KvWriter = std::function<void(ggml_tensor *k, ggml_tensor *v, int layer)>;

// The decoder weights are bound for the layer count of hp.
bool decoder_bound(const MoonshineWeights &w, const MoonshineHParams &hp);

// The cache holds its four tensors.
bool cache_ready(const decode::EncDecKvCache &cache);

// Cross rows per layer of a single-stream cache.
int cross_rows(const decode::EncDecKvCache &cache, int T_enc);

// Cross-attention of one layer over its T_enc cached cross rows (no mask), output projection included.
ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *h, const MoonshineDecBlock &b,
                              decode::EncDecKvCache &cache, int layer, int T_enc, const HeadGeometry &geo, int n_heads,
                              bool flash);

// One decoder layer over the single-stream cache: rotary self-attention over the first n_kv_span
// rows after `write` stored the new rows, cross-attention, gated feed-forward (residuals included).
ggml_tensor *decoder_layer_cached(ggml_context *ctx, const MoonshineDecBlock &b, const MoonshineHParams &hp,
                                  decode::EncDecKvCache &cache, int layer, ggml_tensor *x, ggml_tensor *pos,
                                  int n_kv_span, ggml_tensor *self_mask, int T_enc, bool flash, const KvWriter &write);

// The tail of a step graph: the arg-max (lowest id among ties) of the head over x, named "step.argmax", as the graph's
// output; the record's arg-max, window and graph set.
template <typename StepGraph>
void finish_step_graph(ggml_context *ctx, ggml_cgraph *gf, const MoonshineWeights &w, ggml_tensor *x, int max_n_kv,
                       StepGraph &g) {
    ggml_tensor *best = ops::argmax_lowest(ctx, logits(ctx, w, x, nullptr), ops::on_host(w.token_embd));
    ggml_set_name(best, "step.argmax");
    ggml_set_output(best);
    ggml_build_forward_expand(gf, best);
    g.argmax = best;
    g.max_n_kv = max_n_kv;
    g.graph = gf;
}

} // namespace detail
} // namespace moonshine
} // namespace velora
