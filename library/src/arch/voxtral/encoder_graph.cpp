// The whisper-style encoder over one window or over many side by side (the kit's, every position row
// used), then the projector: every `downsample` consecutive frames joined into one vector, linear,
// GELU, linear.
#include "arch/voxtral/graphs.h"
#include "common/nn/gelu.h"
#include "common/nn/sgemm_op.h"
#include "common/whisper_encoder/graph.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace voxtral {
namespace {

// Every `downsample` consecutive frames of enc (D, P x windows) joined, then linear, GELU, linear:
// (hidden, N_tok, windows).
ggml_tensor *project(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp, ggml_tensor *enc,
                     int64_t n_windows) {
    // With D 1280, P 1500 and k 4, a window of [1280, 1500] becomes [5120, 375]: 375 audio tokens,
    // each made of four neighbouring frames.
    const int64_t D = hp.enc.d_model, k = hp.downsample, P = hp.enc.max_source_positions;
    // ggml can reshape only contiguous tensors, so the encoder output is laid out contiguously
    // first.
    ggml_tensor *joined = ggml_cont(ctx, enc);
    // Several windows keep a third dimension, so frames from different windows are not joined.
    ggml_tensor *x = n_windows == 1 ? ggml_reshape_2d(ctx, joined, D * k, P / k)
                                    : ggml_reshape_3d(ctx, joined, D * k, P / k, n_windows);
    // On the CPU the sgemm operation: F16 weights read exactly, the frames kept in F32.
    const bool host = ops::on_host(w.proj1_w);
    // The location of the first matrix decides the path for both products and for the GELU between
    // them.
    x = ops::mul_mat_sgemm(ctx, w.proj1_w, x, host);
    ggml_set_name(x, "proj.linear_1");
    x = ops::gelu_erf(ctx, x, host);
    return ops::mul_mat_sgemm(ctx, w.proj2_w, x, host);
}

// The remainder must be zero because project divides P by downsample: 1500 / 7 would be cut to
// 214, and the reshape would no longer cover every element.
bool projector_bound(const VoxtralWeights &w, const VoxtralHParams &hp) {
    return w.proj1_w != nullptr && w.proj2_w != nullptr && hp.downsample >= 1 &&
           hp.enc.max_source_positions % hp.downsample == 0;
}

} // namespace

VoxtralEncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        int n_mel_frames, bool use_flash) {
    VoxtralEncoderGraph r;
    // Odd counts must be caught here: 3001 / 2 is also 1500 in integer division and would pass the
    // position check below.
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
        return r;
    }
    const int P = hp.enc.max_source_positions;
    // The encoder halves the frame count, and all position rows are used, so 1500 positions need
    // exactly 3000 mel frames. Shorter audio has to be padded before this call.
    if (n_mel_frames / 2 != P) {
        log_msg(VELORA_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                n_mel_frames / 2, P, 2 * P);
        return r;
    }
    if (!projector_bound(w, hp)) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder: projector weights are not bound");
        return r;
    }
    whisper_encoder::EncoderGraphOptions opts;
    opts.log_name = "voxtral encoder";
    opts.positions = whisper_encoder::PositionRule::table_full;
    whisper_encoder::EncoderGraph g = whisper_encoder::build_encoder(ctx, w.enc, hp.enc, n_mel_frames, use_flash, opts);
    // The record is still empty at this point, so its null graph tells the caller of the failure.
    if (g.graph == nullptr) return r;
    ggml_tensor *enc = g.output;
    ggml_set_name(enc, "enc.out");

    ggml_tensor *x = project(ctx, w, hp, enc, 1);
    ggml_set_name(x, "proj.out");
    // Marking the tensor as an output keeps the allocator from reusing its memory before the
    // caller reads it.
    ggml_set_output(x);
    debug::mark_tensor_for_dump(x);
    // The encoder's graph does not yet contain the projector; without this expansion its nodes
    // would not be computed.
    ggml_build_forward_expand(g.graph, x);

    r.input = g.mel_in;
    r.output = r.proj_out = x;
    r.enc_out = enc;
    r.block_outputs = g.block_outputs;
    r.graph = g.graph;
    return r;
}

VoxtralEncoderGraph build_encoder_graph_batched(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                                int n_mel_frames, int n_windows, bool use_flash) {
    VoxtralEncoderGraph r;
    // Flash attention is a precondition here, which is why the encoder call below can pass a
    // literal true.
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_windows < 1 || !use_flash) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                n_mel_frames, n_windows, use_flash ? 1 : 0);
        return r;
    }
    if (n_mel_frames / 2 != hp.enc.max_source_positions) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
                hp.enc.max_source_positions);
        return r;
    }
    if (!projector_bound(w, hp)) {
        log_msg(VELORA_LOG_ERROR, "voxtral encoder(batched): projector weights are not bound");
        return r;
    }
    whisper_encoder::EncoderGraphOptions opts;
    opts.log_name = "voxtral encoder(batched)";
    opts.positions = whisper_encoder::PositionRule::table_full;
    opts.n_windows = n_windows;
    whisper_encoder::EncoderGraph g = whisper_encoder::build_encoder(ctx, w.enc, hp.enc, n_mel_frames, true, opts);
    if (g.graph == nullptr) return r;
    // Replaces the encoder's own input name, so the batched input can be told apart from the
    // single-window one.
    ggml_set_name(g.mel_in, "enc.mel.in.batched");
    // Three windows of 375 tokens give [hidden, 375, 3], so the embeddings of window i begin i x
    // 375 rows into the output.
    ggml_tensor *x = project(ctx, w, hp, g.output, n_windows);
    ggml_set_name(x, "proj.out.batched");
    ggml_set_output(x);
    ggml_build_forward_expand(g.graph, x);
    r.input = g.mel_in;
    r.output = x;
    r.graph = g.graph;
    return r;
}

} // namespace voxtral
} // namespace velora
