// The gigaam zapformer encoder: a causal convolutional front end (three 3x3 convolutions and a
// ConvNeXt block, 4x subsampling in time and mel), then stages of gated-attention layers at the full
// or a reduced frame rate, each layer's output summed into a scaled stage accumulator, with optional
// FiLM language conditioning and a final language fusion. One utterance per graph.
#include <cstdio>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/zapformer_layer.h"
#include "common/nn/conformer.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace gigaam {
namespace {

// Direct convolution is picked only for F32 and F16 kernels. A kernel of another type takes the
// ops::conv_2d_f32 route in conv2d whatever the backend prefers.
bool direct_kernel(bool direct_pw, const ggml_tensor *k) {
    return direct_pw && (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16);
}

// Stride s applies to both axes and dilation stays 1. Width is mel and height is time, so p_mel
// and p_time must not be swapped.
ggml_tensor *conv2d(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, int s, int p_mel, int p_time, bool direct) {
    if (direct) return ggml_conv_2d_direct(ctx, k, x, s, s, p_mel, p_time, 1, 1);
    return ops::conv_2d_f32(ctx, k, x, s, s, p_mel, p_time, 1, 1);
}

// mel [n_mel, num_mels, 1] -> [d_model, T].
ggml_tensor *causal_frontend(ggml_context *ctx, const GigaamWeights &w, const ZapActivation &act, ggml_tensor *mel,
                             bool direct_pw) {
    // The transpose makes mel the fast axis; ggml_cont is needed because the reshape below wants
    // contiguous data.
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, mel, mel->ne[0], mel->ne[1])));
    x = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1); // width mel, height time
    // Two zero frames go in front and none behind. With no time padding in the convolution, output
    // t sees frames t-2 to t, and the length stays n + 2 - 2 = n.
    x = ggml_pad_ext(ctx, x, 0, 0, 2, 0, 0, 0, 0, 0);
    x = act.a1(ctx,
               ops::add_conv_bias(ctx, ops::conv_2d_f32(ctx, w.fe_conv_w[0], x, 1, 1, 1, 0, 1, 1), w.fe_conv_b[0]));
    // Each stride-2 pass pads time by 1 and mel by 0, so n frames become (n - 1) / 2 + 1 and m mel
    // bins become (m - 3) / 2 + 1, rounding down. For example 101 frames give 51, then 26, and 80
    // bins give 39, then 19.
    for (int i = 1; i < 3; ++i) {
        ggml_tensor *k = w.fe_conv_w[i];
        x = act.a1(ctx,
                   ops::add_conv_bias(ctx, conv2d(ctx, k, x, 2, 0, 1, direct_kernel(direct_pw, k)), w.fe_conv_b[i]));
    }
    ggml_tensor *z = x; // [W2, T, C2, 1]
    // The same front padding as above, with one mel bin on either side in the convolution, gives h
    // the shape of z, which the residual add below relies on.
    ggml_tensor *h = ggml_pad_ext(ctx, z, 0, 0, 2, 0, 0, 0, 0, 0);
    h = ops::add_conv_bias(ctx, ops::conv_2d_dw_direct_f32(ctx, w.fe_dw_w, h, 1, 1, 1, 0, 1, 1), w.fe_dw_b);
    h = act.a2(ctx, ops::add_conv_bias(ctx, conv2d(ctx, w.fe_pw1_w, h, 1, 0, 0, direct_kernel(direct_pw, w.fe_pw1_w)),
                                       w.fe_pw1_b));
    h = ops::add_conv_bias(ctx, conv2d(ctx, w.fe_pw2_w, h, 1, 0, 0, direct_kernel(direct_pw, w.fe_pw2_w)), w.fe_pw2_b);
    z = ggml_add(ctx, z, h);
    const int64_t W2 = z->ne[0], T = z->ne[1], C2 = z->ne[2];
    // Channels move inside time so that a frame's W2 * C2 values lie together and can be flattened
    // into one column. The order, mel within channel, has to match the rows of fe_out_w.
    ggml_tensor *flat = ggml_cont(ctx, ggml_permute(ctx, z, 0, 2, 1, 3)); // [W2, C2, T]
    flat = ggml_reshape_2d(ctx, flat, W2 * C2, T);
    return ops::linear(ctx, flat, w.fe_out_w, w.fe_out_b);
}

// Creates the mask tensors without values; they are graph inputs and must be filled before
// compute. The valid mask has one value per frame and broadcasts over channels, while the
// attention mask has one value per key.
void make_padding_inputs(ggml_context *ctx, EncoderBuild &b, int64_t D) {
    b.zap_valid_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, D, 1);
    b.zap_attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, 1, 1, 1);
    ggml_set_input(ops::named(b.zap_valid_mask, "zap.valid_mask"));
    ggml_set_input(ops::named(b.zap_attn_mask, "zap.attn_mask"));
}

} // namespace

namespace detail {

// Builds the graph from mel input to encoder output. On a rejected batch or a missing input tensor
// it logs and returns an empty EncoderBuild, which the caller has to check for.
EncoderBuild build_zapformer(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int n_mel,
                             const char *backend_name, int batch) {
    if (batch >= 2) {
        log_msg(VELORA_LOG_ERROR,
                "gigaam encoder: the Zapformer graph encodes one utterance (n_batch=%d); batches go through "
                "run_batch_per_utterance",
                batch);
        return EncoderBuild{};
    }
    EncoderBuild b;
    b.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mel, hp.frontend.num_mels, 1);
    if (b.mel_in == nullptr) {
        log_msg(VELORA_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return EncoderBuild{};
    }
    ggml_set_input(ops::named(b.mel_in, "mel.in"));
    const ZapActivation act{hp.swish};
    const bool direct_pw = conformer::detect_direct_pw(backend_name);
    ggml_tensor *x = causal_frontend(ctx, w, act, b.mel_in, direct_pw);
    b.subsample_out = debug::mark_tensor_for_dump(ops::named(x, "enc.subsample.out"));
    // Rounds T up to a multiple of f so that the stages can fold whole groups of frames. With T =
    // 101 and f = 4, pad is (4 - 1) % 4 = 3 and D = 104; with T = 100 the outer modulo turns 4
    // into 0. f must not be zero.
    const int64_t T = x->ne[1], f = hp.max_downsampling, pad = (f - T % f) % f, D = T + pad;
    b.real_frames = static_cast<int32_t>(T);
    // Zero frames are appended at the end. The masks exist only in this case, so an utterance that
    // already fits runs unmasked.
    if (pad > 0) {
        x = ggml_pad_ext(ctx, x, 0, 0, 0, static_cast<int>(pad), 0, 0, 0, 0);
        make_padding_inputs(ctx, b, D);
    }
    // One qdim x qdim rotation matrix per frame position, shared by all stages, so their qdim must
    // equal that of stage 0. The 2 merely gives a valid shape when there are no stages.
    const int64_t qdim = hp.stages.empty() ? 2 : hp.stages[0].qdim;
    b.zap_rope = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, qdim, qdim, D);
    ggml_set_input(ops::named(b.zap_rope, "zap.rope"));
    ggml_tensor *lang = nullptr;
    // The slot is an input, so the language is chosen when inputs are filled, not when the graph
    // is built.
    if (w.lang_embed != nullptr) {
        b.zap_language_slot = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_input(ops::named(b.zap_language_slot, "zap.language_slot"));
        lang = ggml_get_rows(ctx, w.lang_embed, b.zap_language_slot); // [E, 1]
    }
    ZapGraphInputs in;
    in.act = act;
    in.flash = flash_allowed(backend_name);
    in.real_frames = T;
    in.valid_mask = b.zap_valid_mask;
    in.lang = lang;
    // Padding hides keys alike for all queries, so the single row is repeated D times.
    if (b.zap_attn_mask != nullptr) {
        in.attn_mask = ggml_repeat(ctx, b.zap_attn_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, D, D, 1, 1));
        if (in.flash) in.flash_mask = ggml_cast(ctx, in.attn_mask, GGML_TYPE_F16);
    }
    int global = 0;
    // Stages run in series. Each takes and returns [d_model, D], whatever frame rate it uses
    // inside, so their order is free of shape concerns.
    for (size_t s = 0; s < hp.stages.size(); ++s) {
        x = zapformer_stage(ctx, w.stages[s], hp.stages[s], hp, in, b.zap_rope, x, global);
        char name[48];
        std::snprintf(name, sizeof name, "enc.stage.%zu.out", s);
        b.stage_outs.push_back(debug::mark_tensor_for_dump(ops::named(x, name)));
        global += hp.stages[s].layers;
    }
    // Padding sits at the end, so a view of the first T columns from offset 0 removes it before
    // the output norm and the fusion.
    if (pad > 0) x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], T, x->nb[1], 0));
    // ggml_rms_norm adds its epsilon to the mean square, under the root, so an epsilon given on
    // the amplitude scale is squared first: 1e-3 becomes 1e-6.
    x = ggml_scale(ctx, ggml_rms_norm(ctx, x, hp.out_norm_eps * hp.out_norm_eps), hp.out_norm_scale);
    if (lang != nullptr) {
        // The language vector broadcasts over all frames. fusion0_b is added here and left out of
        // the frame projection below, so the bias counts once.
        ggml_tensor *e = ops::linear(ctx, lang, w.fusion0_emb_w, w.fusion0_b); // [F, 1]
        ggml_tensor *z = ggml_relu(ctx, ggml_add(ctx, ops::linear(ctx, x, w.fusion0_w, nullptr), e));
        x = ggml_add(ctx, x, ops::linear(ctx, z, w.fusion1_w, w.fusion1_b));
    }
    x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    finish_encoder_graph(ctx, b, x);
    return b;
}

} // namespace detail
} // namespace gigaam
} // namespace velora
