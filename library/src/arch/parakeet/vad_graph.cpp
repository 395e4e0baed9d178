/*
 * Builds the ggml graph of the voice-activity head without running it. The mel input passes
 * through the subsampling stem, a projection with SiLU, a convolution along time that mixes
 * neighbouring frames, and a one-output layer with a sigmoid. The returned record carries the
 * input and output handles for the caller to fill and read around the compute. Every failure path
 * returns an empty record, so a null graph means that nothing was built.
 */
#include "arch/parakeet/vad_graph.h"

#include "arch/parakeet/run_support.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace parakeet {

VadGraph build_vad_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int n_mel_frames,
                         const char *backend_name) {
    VadGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || !hp.has_vad_head || w.vad_proj_w == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return {};
    }
    // The VAD head requires the regular style: the stem is never causal here.
    const conformer::ConvPolicy policy = encoder_conv_policy(hp, backend_name);

    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.frontend.num_mels, 1, 1);
    ggml_set_name(g.mel_in, "vad.mel.in");
    ggml_set_input(g.mel_in);
    g.has_masks = hp.length_masking_enabled;
    ggml_tensor *x = conformer::build_pre_encode(ctx, w.pre_encode, g.mel_in, policy, nullptr, "parakeet vad",
                                                 g.has_masks ? &g.masks : nullptr);
    if (x == nullptr) return {};
    g.pre_encode = ops::named(x, "vad.pre_encode");
    const int64_t d = hp.d_model, hv = hp.vad.hidden, T = x->ne[1];
    ggml_tensor *h = ggml_reshape_2d(ctx, x, d, T);
    ggml_tensor *wp = ggml_reshape_2d(ctx, w.vad_proj_w, d, hv);
    g.proj = ops::named(ggml_silu(ctx, ops::linear(ctx, h, wp, w.vad_proj_b)), "vad.proj");   // [hv, T]
    // The convolution slides along ne[0], so time has to become the first axis; the copy makes the
    // transposed view contiguous.
    ggml_tensor *ht = ggml_cont(ctx, ggml_transpose(ctx, g.proj));                            // [T, hv]
    // Stride 1 with half-kernel padding keeps T for an odd kernel: a kernel of 5 pads 2 on each
    // side, and T + 4 - 5 + 1 = T.
    ggml_tensor *c = ops::conv_1d_f32(ctx, w.vad_ctx_w, ht, 1, hp.vad.context_kernel / 2, 1); // [T, hv, 1]
    c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.vad_ctx_b, 1, hv));
    c = ggml_silu(ctx, c);
    g.ctx_conv = ops::named(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, c->ne[0], hv))), "vad.ctx");
    ggml_tensor *wo = ggml_reshape_2d(ctx, w.vad_out_w, hv, 1);
    g.prob = ops::named(ggml_sigmoid(ctx, ops::linear(ctx, g.ctx_conv, wo, w.vad_out_b)), "vad.prob"); // [1, T]
    ggml_set_output(g.prob);
    g.graph = ggml_new_graph_custom(ctx, 1024, false);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return {};
    }
    ggml_build_forward_expand(g.graph, g.prob);
    debug::mark_tensor_for_dump(g.pre_encode);
    debug::mark_tensor_for_dump(g.proj);
    debug::mark_tensor_for_dump(g.ctx_conv);
    return g;
}

} // namespace parakeet
} // namespace velora
