/*
 * Chains the graph nodes of a two-stack encoder; nothing is computed here. build_stack feeds each
 * stage's tensor to the next and records the stage outputs, while run_stack repeats one block type
 * over a stack and asks named_blocks which indices get a name and a StackOutputs slot. Parameters
 * travel by value, so renaming a block does not reach the caller's copy.
 */
#include "common/sanm_encoder/graph.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace velora {
namespace sanm_encoder {
namespace {

// Runs `blocks` as residual blocks named "<stack>.%d", naming the outputs build_stack documents.
ggml_tensor *run_stack(ggml_context *ctx, ggml_tensor *x, const std::vector<sanm::SanmBlockView> &blocks,
                       const char *stack, sanm::SanmBlockParams params, ggml_tensor *&first, ggml_tensor *&mid,
                       ggml_tensor *&last) {
    const int n = static_cast<int>(blocks.size());
    const NamedBlocks named = named_blocks(n);
    char name[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "%s.%d", stack, i);
        params.name = name;
        x = sanm::sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], params);
        if (i != 0 && i != named.mid && i != named.last) continue;
        ggml_format_name(x, "%s.%d.out", stack, i);
        (i == 0 ? first : i == named.mid ? mid : last) = x;
    }
    // An empty stack hands x back untouched and leaves its three slots NULL, so with no
    // second-stack blocks the final norm works on the after-norm output.
    return x;
}

} // namespace

// With n = 5 this gives mid 2 and last 4; with n = 2, mid 1 is also the final block, so last stays
// -1. For n = 0, n - 1 equals the unset mid of -1, which keeps last unset too.
NamedBlocks named_blocks(int n) {
    NamedBlocks b;
    if (n / 2 != 0) b.mid = n / 2;
    if (n - 1 != 0 && n - 1 != b.mid) b.last = n - 1;
    return b;
}

sanm::SanmBlockParams block_params(const EncoderHParams &hp) {
    sanm::SanmBlockParams p;
    p.n_heads = hp.n_heads;
    p.d_model = hp.d_model;
    p.fsmn_kernel = hp.kernel_size;
    p.flash = true;
    return p;
}

StackOutputs build_stack(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, ggml_tensor *x,
                         ggml_tensor *pe, sanm::SanmBlockParams params) {
    StackOutputs o;
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    o.embed = ggml_set_name(ggml_add(ctx, x, pe), "enc.embed.out");
    params.name = "enc.encoders0.0";
    o.first = ggml_set_name(sanm::sanm_block_projection(ctx, o.embed, w.first, params), "enc.encoders0.0.out");
    x = run_stack(ctx, o.first, w.blocks, "enc.encoders", params, o.block0, o.block_mid, o.block_last);
    o.after_norm = ggml_set_name(sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    x = run_stack(ctx, o.after_norm, w.tp_blocks, "enc.tp_encoders", params, o.tp0, o.tp_mid, o.tp_last);
    o.out = ggml_set_name(sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
    return o;
}

} // namespace sanm_encoder
} // namespace velora
