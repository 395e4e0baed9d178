// The canary encoder: the FastConformer kit's stem and blocks, then the optional projection to the
// decoder width.
#include "arch/canary/graphs.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace canary {

CanaryEncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                       int n_mel_frames, ggml_type kv_type, bool flash, const char *backend_name) {
    // The kit's blocks choose their attention kernel themselves.
    (void)flash;
    CanaryEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VELORA_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (hp.enc.subsampling_factor != k_subsampling_factor || hp.frontend().num_mels != k_num_mels) {
        log_msg(VELORA_LOG_ERROR,
                "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.enc.subsampling_factor, hp.frontend().num_mels);
        return g;
    }
    fastconformer::EncoderBuild b = fastconformer::build_encoder_graph(ctx, w.encoder, hp.encoder(), n_mel_frames,
                                                                       kv_type, backend_name, 1, false, false, 0);
    if (b.graph == nullptr || b.output == nullptr) return g;
    ggml_tensor *x = ggml_reshape_2d(ctx, b.output, b.output->ne[0], b.output->ne[1]);
    g.native = x;
    if (hp.encoder_decoder_proj) {
        ggml_set_name(b.final_out, "enc.native");
        x = ops::named(ops::linear(ctx, x, w.proj_w, w.proj_b), "enc.final");
        ggml_set_output(x);
        debug::mark_tensor_for_dump(x);
        ggml_build_forward_expand(b.graph, x);
    }
    g.mel_in = b.mel_in;
    g.pos_emb = b.pos_emb;
    g.output = x;
    g.graph = b.graph;
    g.geometry = b.geometry;
    g.T = b.n_frames;
    return g;
}

} // namespace canary
} // namespace velora
