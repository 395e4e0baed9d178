// The adapter (encoder frames plus their rows of the position table, projected to the decoder width
// when the widths differ) and the three graphs that make or store cross-attention keys and values.
#include <cstdio>

#include "arch/moonshine_streaming/graphs.h"
#include "common/decode/cross_kv.h"
#include "common/moonshine_decoder/layers.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace moonshine_streaming {
namespace {

using namespace moonshine_decoder::layers;

// Node capacity of each graph built here. It is fixed at creation, so the nodes of all decoder
// layers together have to fit.
constexpr size_t k_small_graph_nodes = 4096;

// Layer l's cross rows of a single-stream cache tensor, as (U, T) starting at its first row.
ggml_tensor *cross_rows(ggml_context *ctx, ggml_tensor *cache, int64_t U, int64_t first_row, int64_t T) {
    // The view offset is in bytes. With U = 320, first_row = 200 and 2-byte elements, it starts at
    // 200 * 320 * 2 = 128000. Taking the element size from the cache keeps this right for whatever
    // float type the cache uses.
    return ggml_view_1d(ctx, cache, U * T, static_cast<size_t>(first_row * U) * ggml_element_size(cache));
}

ggml_cgraph *small_graph(ggml_context *ctx, const char *what) {
    ggml_cgraph *gf = graph_exec::new_graph(ctx, k_small_graph_nodes);
    if (gf == nullptr) log_msg(VELORA_LOG_ERROR, "moonshine_streaming %s: ggml_new_graph_custom failed", what);
    return gf;
}

} // namespace

// Builds the graph without computing it. Failure is signalled through the returned struct, whose
// graph is assigned only at the very end, so callers have to check it before uploading inputs.
AdapterBuild build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T) {
    AdapterBuild g;
    if (ctx == nullptr || T <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    // Without a projection the sum goes to the decoder at encoder width, so the two widths must
    // already agree.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    if (w.pos_emb_w == nullptr || (hp.adapter_has_proj && w.adapter_proj_w == nullptr)) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming adapter: weights are not bound");
        return g;
    }
    g.encoder_in = input(ctx, GGML_TYPE_F32, hp.enc_d_model, T, 1, 1, "adapter.encoder_in");
    // Position ids are an input, not a fixed 0 to T-1, so the caller chooses which table rows the
    // frames get. It must upload T ids, each below the row count of the table.
    g.pos_ids = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "adapter.pos_ids");
    ggml_tensor *rows = ggml_get_rows(ctx, w.pos_emb_w, ggml_reshape_1d(ctx, g.pos_ids, T));
    g.pos_emb = debug::mark_tensor_for_dump(ggml_set_name(rows, "adapter.pos_emb"));
    // The position rows have encoder width, so they are added before the projection.
    ggml_tensor *sum = ggml_add(ctx, ggml_reshape_2d(ctx, g.encoder_in, hp.enc_d_model, T), rows);
    ggml_tensor *out = hp.adapter_has_proj ? product(ctx, w.adapter_proj_w, sum) : sum;
    out = debug::mark_tensor_for_dump(ggml_set_name(out, "adapter.out"));
    // Marking the tensor as an output stops the graph allocator from reusing its memory, so it can
    // be read after the compute.
    ggml_set_output(out);
    ggml_cgraph *gf = small_graph(ctx, "adapter");
    // By now g already holds input tensors, so a fresh empty build is returned instead.
    if (gf == nullptr) return AdapterBuild{};
    ggml_build_forward_expand(gf, rows);
    ggml_build_forward_expand(gf, out);
    g.output = out;
    g.graph = gf;
    return g;
}

// Projects T adapted frames and writes the keys and values straight into a single-stream cache in
// one pass. The two builders that follow split the same work into projecting and storing.
CrossKVBuild build_cross_kv_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                  const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache, int T) {
    CrossKVBuild g;
    if (ctx == nullptr || T <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    // X is the number of cross rows reserved per layer, and T may be smaller. Layers are therefore
    // spaced by X: with X = 500 and T = 120, layer 2 fills rows 1000 to 1119 and the rest of its
    // 500 rows stay as they were.
    const int X = decode::cross_rows_per_layer(cache, T);
    // The block count is compared here because the loop below indexes dec_blocks by layer number.
    if (!decode::kv_cache_ready(cache) || cache.n_seq != 1 || T > X ||
        w.dec_blocks.size() != static_cast<size_t>(hp.dec_n_layers)) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv: weights or cache (%d cross rows) do not fit T_enc=%d",
                X, T);
        return g;
    }
    ggml_cgraph *gf = small_graph(ctx, "cross_kv");
    if (gf == nullptr) return g;
    const int64_t U = hp.dec_d_model;
    g.input = input(ctx, GGML_TYPE_F32, U, T, 1, 1, "dec.encoder_in_adapted");
    ggml_tensor *x = ggml_reshape_2d(ctx, g.input, U, T);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const MoonshineStreamingDecBlock &b = w.dec_blocks[static_cast<size_t>(l)];
        const decode::CrossProjection p{b.cross_k_w, nullptr, b.cross_v_w, nullptr};
        decode::store_cross_kv(ctx, gf, p, cache, x, static_cast<int64_t>(l) * X, T, l, "", product);
    }
    g.graph = gf;
    return g;
}

// Computes keys and values for n_frames frames without touching the cache. The results are plain
// graph outputs, U values per frame, in the layout the commit graph takes as input, so a caller
// can read them back and store them later.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                       const MoonshineStreamingHParams &hp, int n_frames) {
    CrossKVProjectionBuild g;
    if (ctx == nullptr || n_frames <= 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void *>(ctx), n_frames);
        return g;
    }
    if (w.dec_blocks.size() != static_cast<size_t>(hp.dec_n_layers)) return g;
    ggml_cgraph *gf = small_graph(ctx, "cross_kv_proj");
    if (gf == nullptr) return g;
    const int64_t U = hp.dec_d_model;
    g.input = input(ctx, GGML_TYPE_F32, U, n_frames, 1, 1, "dec.encoder_in_adapted.proj");
    ggml_tensor *x = ggml_reshape_2d(ctx, g.input, U, n_frames);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const MoonshineStreamingDecBlock &b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor *k = ggml_format_name(product(ctx, b.cross_k_w, x), "xkv.proj.k.%d", l);
        ggml_tensor *v = ggml_format_name(product(ctx, b.cross_v_w, x), "xkv.proj.v.%d", l);
        // Both tensors must survive until the caller reads them, and without the output mark the
        // allocator could hand their memory to a later layer.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(gf, k);
        ggml_build_forward_expand(gf, v);
        // Pushed in layer order, so k_out[l] and v_out[l] belong to layer l.
        g.k_out.push_back(k);
        g.v_out.push_back(v);
    }
    g.graph = gf;
    return g;
}

// Stores ready keys and values in the cache and needs no weights, only copies. The caller uploads
// one key and one value tensor of U x T per layer before computing.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                               MoonshineStreamingKvCache &cache, int T) {
    CrossKVCommitBuild g;
    const bool have_cache = cache.cross_k != nullptr && cache.cross_v != nullptr;
    const int X = decode::cross_rows_per_layer(cache, T);
    if (ctx == nullptr || T < 1 || !have_cache) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void *>(ctx), T, have_cache ? "ok" : "null");
        return g;
    }
    // A T above X would run past a layer's rows into those of the next layer. The row arithmetic
    // also assumes one sequence, hence the n_seq check.
    if (cache.n_seq != 1 || T > X) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv_commit: cache (%d cross rows) does not fit T_enc=%d", X,
                T);
        return g;
    }
    ggml_cgraph *gf = small_graph(ctx, "cross_kv_commit");
    if (gf == nullptr) return g;
    const int64_t U = hp.dec_d_model;
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        char name[48];
        // The longest possible name, with an 11-character integer, takes 28 bytes including the
        // terminator, so 48 is enough.
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
        ggml_tensor *k = input(ctx, GGML_TYPE_F32, U, T, 1, 1, name);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
        ggml_tensor *v = input(ctx, GGML_TYPE_F32, U, T, 1, 1, name);
        const int64_t first = static_cast<int64_t>(l) * X;
        // Nothing in the graph consumes the copy, so it must be expanded explicitly or it would
        // never run. The input is flattened to U * T elements to match the one-dimensional cache
        // view.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, k, U * T), cross_rows(ctx, cache.cross_k, U, first, T)));
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, v, U * T), cross_rows(ctx, cache.cross_v, U, first, T)));
        g.k_in.push_back(k);
        g.v_in.push_back(v);
    }
    g.graph = gf;
    return g;
}

} // namespace moonshine_streaming
} // namespace velora
