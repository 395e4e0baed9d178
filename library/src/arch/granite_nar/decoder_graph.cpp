// The decoder's single pass: the language model over the audio embeddings followed by the draft's
// slots, every position attending to every other (the causal-LM blocks without a mask or cache),
// then the arg-max (or the logits) of the slot positions.
#include <algorithm>

#include "arch/granite_nar/graphs.h"
#include "common/nn/argmax.h"
#include "common/nn/causal_lm.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace granite_nar {
namespace {

// Node capacity handed to new_graph. A ggml graph has a fixed size and aborts when expanded past
// it, so a deeper model must still fit.
constexpr size_t k_graph_nodes = 16384;

// With n1 of 0 the tensor is 1-D, as the ids and positions need. The input flag has the graph
// allocator place it up front, apart from the other inputs, so that the caller can fill it before
// the run.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

} // namespace

GraniteNarForwardGraph build_forward_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                           int32_t A, int32_t Tt, bool flash, bool want_logits) {
    GraniteNarForwardGraph g;
    // Both parts need at least one row. A refused call returns g with a NULL graph, which the
    // caller must test before computing.
    if (ctx == nullptr || A < 1 || Tt < 1) {
        log_msg(VELORA_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", A, Tt);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_graph_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    const llm::DecoderView view = decoder_view(w, hp);
    const int64_t D = hp.text_hidden, S = int64_t{A} + Tt;
    g.n_audio = A;
    g.n_text = Tt;
    g.n_positions = static_cast<int32_t>(S);
    g.audio_in = input(ctx, GGML_TYPE_F32, D, A, "dec.audio_in");
    g.text_ids = input(ctx, GGML_TYPE_I32, Tt, 0, "dec.text_ids");
    g.positions = input(ctx, GGML_TYPE_I32, S, 0, "dec.positions");
    ggml_tensor *text = ggml_get_rows(ctx, w.token_embd, g.text_ids);
    // ggml_concat needs both sides of one type, and audio_in is F32.
    if (text->type != GGML_TYPE_F32) text = ggml_cast(ctx, text, GGML_TYPE_F32);
    // Audio takes positions 0 .. A - 1 and text A .. S - 1: with A = 30 and Tt = 8, S is 38 and
    // the first slot sits at row 30.
    ggml_tensor *x = ggml_concat(ctx, g.audio_in, text, 1);
    g.flat_embeds = debug::mark_tensor_for_dump(ops::named(x, "dec.flat_embeds"));
    // Scales the audio rows as well as the text rows. flat_embeds was taken before this step, so
    // it holds the unscaled values.
    if (hp.embedding_multiplier != 1.0f) x = ggml_scale(ctx, x, hp.embedding_multiplier);

    // The block call takes a cache argument; with cacheless set an empty one serves, since the
    // whole sequence runs in one pass.
    causal_lm::KvCache no_cache;
    causal_lm::BlockOpts opts;
    opts.flash = flash;
    opts.cacheless = true;
    for (int32_t l = 0; l < hp.text_n_layers; ++l)
        x = causal_lm::block_prefill(ctx, graph, x, view.blocks[static_cast<size_t>(l)], view.params, no_cache, l,
                                     static_cast<int>(S), nullptr, g.positions, opts);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
    // The audio rows are cut off before the head, so the product with the vocabulary runs on Tt
    // rows and not on S.
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, Tt, x->nb[1], static_cast<size_t>(A) * x->nb[1]));

    if (want_logits) {
        ggml_tensor *logits = ops::mul_mat_acc32(ctx, w.token_embd, x);
        // The arg-max branch leaves this division out: a positive factor does not change which
        // logit is largest.
        if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f)
            logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
        g.text_logits = debug::mark_tensor_for_dump(ops::named(logits, "dec.text_logits"));
        ggml_set_output(g.text_logits);
        ggml_build_forward_expand(graph, g.text_logits);
    } else {
        const bool host = ops::on_host(w.token_embd);
        int index = 0;
        // Tt = 200 gives spans of 66, 67 and 67 rows and so three id tensors. g.ids keeps them in
        // position order; joined, they hold one id per slot.
        for (const RowSpan &span : argmax_spans(Tt)) {
            ggml_tensor *chunk = ggml_view_2d(ctx, x, D, span.n, x->nb[1], static_cast<size_t>(span.first) * x->nb[1]);
            ggml_tensor *logits = ops::mul_mat_acc32(ctx, w.token_embd, ggml_cont(ctx, chunk));
            ggml_tensor *ids = ggml_format_name(ops::argmax_lowest(ctx, logits, host), "dec.text_ids_out.%d", index++);
            ggml_set_output(ids);
            ggml_build_forward_expand(graph, ids);
            g.ids.push_back(ids);
        }
    }
    ggml_build_forward_expand(graph, g.flat_embeds);
    g.graph = graph;
    return g;
}

} // namespace granite_nar
} // namespace velora
