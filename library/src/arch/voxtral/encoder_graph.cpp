// The whisper-style encoder over one window (the kit's, every position row used), then the projector:
// every `downsample` consecutive frames joined into one vector, linear, GELU, linear.
#include "arch/voxtral/graphs.h"
#include "common/nn/gelu.h"
#include "common/whisper_encoder/graph.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace voxtral {

VoxtralEncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        int n_mel_frames, bool use_flash) {
    VoxtralEncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return r;
    }
    const int P = hp.enc.max_source_positions;
    if (n_mel_frames / 2 != P) {
        log_msg(VELORA_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                n_mel_frames / 2, P, 2 * P);
        return r;
    }
    if (w.proj1_w == nullptr || w.proj2_w == nullptr || hp.downsample < 1) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder: projector weights are not bound");
        return r;
    }
    whisper_encoder::EncoderGraphOptions opts;
    opts.log_name = "voxtral encoder";
    opts.positions = whisper_encoder::PositionRule::table_full;
    whisper_encoder::EncoderGraph g = whisper_encoder::build_encoder(ctx, w.enc, hp.enc, n_mel_frames, use_flash, opts);
    if (g.graph == nullptr) return r;
    ggml_tensor *enc = g.output;
    ggml_set_name(enc, "enc.out");

    const int64_t D = hp.enc.d_model, k = hp.downsample;
    ggml_tensor *x = ggml_reshape_2d(ctx, ggml_cont(ctx, enc), D * k, P / k);
    x = ggml_mul_mat(ctx, w.proj1_w, x);
    ggml_set_name(x, "proj.linear_1");
    x = ops::gelu_erf(ctx, x, ops::on_host(w.proj1_w));
    x = ggml_mul_mat(ctx, w.proj2_w, x);
    ggml_set_name(x, "proj.out");
    ggml_set_output(x);
    debug::mark_tensor_for_dump(x);
    ggml_build_forward_expand(g.graph, x);

    r.input = g.mel_in;
    r.output = r.proj_out = x;
    r.enc_out = enc;
    r.block_outputs = g.block_outputs;
    r.graph = g.graph;
    return r;
}

} // namespace voxtral
} // namespace velora
