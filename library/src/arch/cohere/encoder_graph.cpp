// The cohere encoder: the FastConformer kit's stem and blocks, then the bridge to the decoder width.
#include "arch/cohere/graphs.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace cohere {

CohereEncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                       int n_mel_frames, ggml_type kv_type, const char *backend_name) {
    CohereEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VELORA_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (hp.enc_subsampling_factor != k_subsampling_factor || hp.frontend.num_mels != k_num_mels) {
        log_msg(VELORA_LOG_ERROR,
                "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.enc_subsampling_factor, hp.frontend.num_mels);
        return g;
    }
    fastconformer::EncoderBuild b = fastconformer::build_encoder_graph(ctx, w.encoder, hp.encoder(), n_mel_frames,
                                                                       kv_type, backend_name, 1, false, false, 0);
    if (b.graph == nullptr || b.output == nullptr) return g;
    ggml_tensor *x = ggml_reshape_2d(ctx, b.output, b.output->ne[0], b.output->ne[1]);
    ggml_tensor *y = ops::named(ops::linear(ctx, x, w.bridge_w, w.bridge_b), "enc_dec_proj.out");
    ggml_set_output(y);
    debug::mark_tensor_for_dump(y);
    ggml_build_forward_expand(b.graph, y);
    g.mel_in = b.mel_in;
    g.pos_emb = b.pos_emb;
    g.final_state = b.final_out;
    g.output = y;
    g.graph = b.graph;
    g.geometry = b.geometry;
    g.T = b.n_frames;
    return g;
}

} // namespace cohere
} // namespace velora
