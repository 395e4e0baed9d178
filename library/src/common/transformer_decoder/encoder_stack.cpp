/*
 * Describes the encoder graph without computing it. build_encoder_stack checks its input, has the
 * FastConformer kit build the stem and blocks, and hands out their result as a 2D tensor;
 * project_encoder_output then adds a linear layer on top of a graph that already exists.
 */
#include "common/transformer_decoder/encoder_stack.h"

#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace transformer_decoder {

fastconformer::EncoderBuild build_encoder_stack(ggml_context *ctx, const fastconformer::EncoderWeights &w,
                                                const fastconformer::EncoderHParams &hp, int n_mel_frames,
                                                ggml_type kv_type, const char *backend_name, const char *family,
                                                ggml_tensor *&flat) {
    // Cleared first, so flat stays NULL on each early return below.
    flat = nullptr;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VELORA_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", family, static_cast<void *>(ctx),
                n_mel_frames);
        return {};
    }
    if (hp.subsampling_factor != k_subsampling_factor || hp.frontend.num_mels != k_num_mels) {
        log_msg(VELORA_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", family,
                hp.subsampling_factor, hp.frontend.num_mels);
        return {};
    }
    fastconformer::EncoderBuild b =
        fastconformer::build_encoder_graph(ctx, w, hp, n_mel_frames, kv_type, backend_name, 1, false, false, 0);
    // The kit's own refusal is passed on as it came, without a further log line here.
    if (b.graph == nullptr || b.output == nullptr) return b;
    flat = ggml_reshape_2d(ctx, b.output, b.output->ne[0], b.output->ne[1]);
    return b;
}

ggml_tensor *project_encoder_output(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, ggml_tensor *weight,
                                    ggml_tensor *bias, const char *name) {
    ggml_tensor *y = ops::named(ops::linear(ctx, x, weight, bias), name);
    // The output flag keeps the graph allocator from reusing this buffer for later nodes, so the
    // values can still be read after the compute.
    ggml_set_output(y);
    debug::mark_tensor_for_dump(y);
    // The graph was made before y existed; without this expansion the projection would not be part
    // of it.
    ggml_build_forward_expand(graph, y);
    return y;
}

} // namespace transformer_decoder
} // namespace velora
