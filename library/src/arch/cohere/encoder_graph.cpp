// The cohere encoder: the FastConformer kit's stem and blocks, then the bridge to the decoder width.
#include "arch/cohere/graphs.h"
#include "common/transformer_decoder/encoder_stack.h"

namespace velora {
namespace cohere {

CohereEncoderGraph build_encoder_graph(ggml_context *ctx, const CohereWeights &w, const CohereHParams &hp,
                                       int n_mel_frames, ggml_type kv_type, const char *backend_name) {
    CohereEncoderGraph g;
    ggml_tensor *x = nullptr;
    const fastconformer::EncoderBuild b = transformer_decoder::build_encoder_stack(
        ctx, w.encoder, hp.encoder(), n_mel_frames, kv_type, backend_name, "cohere", x);
    if (x == nullptr) return g;
    ggml_tensor *y =
        transformer_decoder::project_encoder_output(ctx, b.graph, x, w.bridge_w, w.bridge_b, "enc_dec_proj.out");
    g.take(b, y);
    g.final_state = b.final_out;
    return g;
}

} // namespace cohere
} // namespace velora
