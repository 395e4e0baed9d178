// The FastConformer encoder (the kit's graph) and the perception projection into the decoder's width.
#include "arch/canary_qwen/graphs.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace canary_qwen {
namespace {

// Node capacity of the encoder graph, fixed when the graph is created. Both forward expansions at
// the end of the build draw on it.
constexpr size_t k_encoder_nodes = 16384;

} // namespace

CanaryQwenEncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                           int n_mel_frames, ggml_type attention_type, const char *backend_name) {
    CanaryQwenEncoderGraph g;
    // Refusals up to the kit's own build return g untouched, so a null graph is the caller's sign
    // of failure.
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void *>(ctx), n_mel_frames);
        return g;
    }
    const fastconformer::EncoderHParams &e = hp.encoder;
    if (e.subsampling_factor != 8 || e.frontend.num_mels != 128) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                e.subsampling_factor, e.frontend.num_mels);
        return g;
    }
    const fastconformer::EncoderBuild b = fastconformer::build_encoder_graph(
        ctx, w.encoder, e, n_mel_frames, attention_type, backend_name, 1, false, false, 0);
    if (b.output == nullptr) return g;
    g.mel_in = b.mel_in;
    g.pos_emb = b.pos_emb;
    g.pre_encode = b.pre_encode_out;
    g.block_first = b.block_outs.empty() ? nullptr : b.block_outs.front();
    g.block_mid = b.mid_block_out;
    g.block_mid_index = b.mid_block_index;
    g.block_last = b.last_block_out;
    g.block_last_index = b.last_block_index;
    g.n_frames = b.n_frames;
    // ggml_reshape_2d requires the element count to stay the same, so this holds only while the
    // kit's output is one sequence of [d, T].
    ggml_tensor *x = ggml_reshape_2d(ctx, b.output, b.output->ne[0], b.output->ne[1]);
    // The transpose is only a strided view; ggml_cont writes it out as contiguous [T, d] data.
    g.enc_final = debug::mark_tensor_for_dump(ops::named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final"));
    g.output = debug::mark_tensor_for_dump(ops::named(ops::linear(ctx, x, w.proj_w, w.proj_b), "perception.proj.out"));
    // Marking the tensor as an output stops the graph allocator from reusing its memory before the
    // rows are read.
    ggml_set_output(g.output);
    g.graph = graph_exec::new_graph(ctx, k_encoder_nodes);
    if (g.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        // A fresh struct is returned because g already holds tensor handles by now.
        return CanaryQwenEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.output);
    // enc_final is a side branch that output does not depend on, so without its own expansion it
    // would never be computed.
    ggml_build_forward_expand(g.graph, g.enc_final);
    return g;
}

} // namespace canary_qwen
} // namespace velora
