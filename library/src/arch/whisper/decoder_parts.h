// Pieces shared by the single-stream and batched whisper decoder graphs.
#pragma once

#include <functional>

#include "arch/whisper/catalog.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/hparams.h"
#include "common/decode/encdec_kv_cache.h"
#include "ggml.h"

namespace velora {
namespace whisper {
namespace detail {

// Writes one layer's new keys and values (D, n) into the self cache, expanded into the graph.
using KvWriter = std::function<void(ggml_tensor *k, ggml_tensor *v, int layer)>;

// The decoder weights are bound for the layer count of hp.
bool decoder_bound(const WhisperWeights &w, const WhisperHParams &hp);

// Token rows plus the positional rows selected by pos_ids.
ggml_tensor *embed(ggml_context *ctx, const WhisperWeights &w, ggml_tensor *ids, ggml_tensor *pos_ids,
                   const char *name);

// Cross-attention of one decoder layer over its n_cross cached cross rows, output projection included.
ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *h, const WhisperDecBlock &b, decode::EncDecKvCache &cache,
                              int layer, int n_cross, ggml_tensor *mask, int n_heads, bool flash, const char *prefix);

// One decoder layer over the single-stream cache: self-attention over the first n_kv_span rows after
// `write` stored the new rows, cross-attention, feed-forward.
ggml_tensor *decoder_layer_cached(ggml_context *ctx, const WhisperDecBlock &b, decode::EncDecKvCache &cache, int layer,
                                  ggml_tensor *x, int n_kv_span, ggml_tensor *self_mask, int n_cross,
                                  ggml_tensor *cross_mask, int n_heads, bool flash, const KvWriter &write);

// Final norm and the tied output projection (raw logits).
ggml_tensor *tied_logits(ggml_context *ctx, const WhisperWeights &w, ggml_tensor *x, const char *name);

// The tail of every decoder graph: `out` marked as the output and expanded into gf, and the
// record's output and graph set.
template <typename Graph> void finish_graph(ggml_cgraph *gf, ggml_tensor *out, Graph &g) {
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    g.output = out;
    g.graph = gf;
}

// The tail of a step graph: the tied head over x (named `name`) finishes the graph; the record's
// window is set.
void finish_step_graph(ggml_context *ctx, ggml_cgraph *gf, const WhisperWeights &w, ggml_tensor *x, const char *name,
                       int max_n_kv, WhisperStepGraph &g);

// Projects `enc` into layer `layer`'s cross keys and values and stores them (copied) at the cross
// cache rows first .. first + n - 1, expanded into gf: the encoder-decoder kit's projection with the
// whisper decoder's product and biases.
void store_cross_kv(ggml_context *ctx, ggml_cgraph *gf, const WhisperDecBlock &b, decode::EncDecKvCache &cache,
                    ggml_tensor *enc, int64_t first, int64_t n, int layer, const char *suffix);

} // namespace detail
} // namespace whisper
} // namespace velora
