// The per-layer feed-forward norms of one delay: the delay network of every layer over the delay's
// embedding, folded with the layer's norm on the host and kept on the primary backend.
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"
#include "common/llm/delay_scale.h"
#include "common/nn/graph_ops.h"
#include "ggml-alloc.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {
namespace {

// Copies through the backend because a weight may live in device memory; the size is counted in
// floats, so t must be F32.
std::vector<float> host_floats(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Replaces the session's scale tensor with an unfilled [hidden, layers] one plus a view of each
// column; compute_ada_scales writes the values later.
velora_status make_scale_tensor(DelayScales &sc, const Model &m) {
    sc.free();
    const int64_t H = m.hparams.dec.hidden, layers = m.hparams.dec.n_layers;
    // Headers only (no_alloc): one for scale_all, one per layer view and three to spare. The data
    // comes from the backend buffer below.
    ggml_init_params ip{static_cast<size_t>(4 + layers) * ggml_tensor_overhead(), nullptr, true};
    sc.ctx = ggml_init(ip);
    if (sc.ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    sc.scale_all = ggml_new_tensor_2d(sc.ctx, GGML_TYPE_F32, H, layers);
    ggml_set_name(sc.scale_all, "ada.scale_all");
    for (int64_t l = 0; l < layers; ++l)
        sc.columns.push_back(ggml_view_1d(sc.ctx, sc.scale_all, H, static_cast<size_t>(l * H) * sizeof(float)));
    sc.buf = ggml_backend_alloc_ctx_tensors(sc.ctx, m.plan.primary);
    return sc.buf != nullptr ? VELORA_OK : VELORA_ERR_OUT_OF_MEMORY;
}

} // namespace

// Must succeed before prefill or decoding, whose graphs read s.scales.scale_all. A repeated call
// with the same delay returns at once.
velora_status compute_ada_scales(Session &s, const Model &m, int32_t delay) {
    if (s.scales.scale_all != nullptr && s.scales.delay == delay) return VELORA_OK;
    const HParams &hp = m.hparams;
    const Weights &w = m.weights;
    const std::vector<float> t = llm::delay_embedding(delay, host_floats(w.time_inv_freq), hp.dec.hidden);
    if (velora_status st = make_scale_tensor(s.scales, m)) return st;
    if (velora_status st =
            fresh_ctx(s, 16, "voxtral_realtime: ada-scale compute context allocation failed — out of memory."))
        return st;
    ggml_context *ctx = s.graph_ctx;
    ggml_tensor *t_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec.hidden, 1);
    ggml_set_name(t_in, "ada.t");
    ggml_set_input(t_in);
    ggml_tensor *all = nullptr;
    for (const AdaBlock &b : w.dec_ada) {
        ggml_tensor *si = llm::delay_scale_net(ctx, t_in, b.ada_1, b.ada_2);
        // Joined along dimension 1 in layer order, so column l belongs to layer l.
        all = all == nullptr ? si : ggml_concat(ctx, all, si, 1);
    }
    all = ops::named(all, "ada.s");
    // Marks the result as an output so the allocator does not reuse its memory before it is read
    // back.
    ggml_set_output(all);
    ggml_cgraph *graph = graph_exec::new_graph(ctx, 2048);
    if (graph == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    ggml_build_forward_expand(graph, all);
    velora_status st = run_graph(
        s, m, graph, [&] { ggml_backend_tensor_set(t_in, t.data(), 0, t.size() * sizeof(float)); },
        "voxtral_realtime: ada-scale graph allocation failed — out of memory.",
        "voxtral_realtime: ada-scale compute failed");
    if (st != VELORA_OK) {
        // The tensor was allocated but never filled, so it must not stay behind for a later call
        // to take as ready.
        s.scales.free();
        return st;
    }
    const std::vector<float> sv = host_floats(all);
    const size_t H = static_cast<size_t>(hp.dec.hidden);
    std::vector<float> folded(sv.size());
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        // Layer l's values start at l x H in both arrays: with H = 4, layer 2 covers floats 8 to
        // 11. This relies on dec_ada and dec_blocks having equal length.
        const std::vector<float> norm = host_floats(w.dec_blocks[l].norm_ffn_w);
        llm::fold_ffn_scale(norm.data(), sv.data() + l * H, folded.data() + l * H, static_cast<int64_t>(H));
    }
    ggml_backend_tensor_set(s.scales.scale_all, folded.data(), 0, folded.size() * sizeof(float));
    // Recorded only after the upload, since the check at the top takes a matching delay as proof
    // of finished values.
    s.scales.delay = delay;
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
