// The canary encoder: the FastConformer kit's stem and blocks, then the optional projection to the
// decoder width.
#include "arch/canary/graphs.h"
#include "common/transformer_decoder/encoder_stack.h"

namespace velora {
namespace canary {

CanaryEncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryWeights &w, const CanaryHParams &hp,
                                       int n_mel_frames, ggml_type kv_type, bool flash, const char *backend_name) {
    // The kit's blocks choose their attention kernel themselves.
    (void)flash;
    CanaryEncoderGraph g;
    ggml_tensor *x = nullptr;
    const fastconformer::EncoderBuild b = transformer_decoder::build_encoder_stack(
        ctx, w.encoder, hp.encoder(), n_mel_frames, kv_type, backend_name, "canary", x);
    if (x == nullptr) return g;
    g.native = x;
    if (hp.encoder_decoder_proj) {
        ggml_set_name(b.final_out, "enc.native");
        x = transformer_decoder::project_encoder_output(ctx, b.graph, x, w.proj_w, w.proj_b, "enc.final");
    }
    g.take(b, x);
    return g;
}

} // namespace canary
} // namespace velora
