// Binding of the gigaam tensor catalogue, in the order of the file layout: front end, encoder, head.
#include "arch/gigaam/catalog.h"

#include <algorithm>
#include <cstdio>

#include "catalog_binder.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace gigaam {
namespace {

using catalog::Binder;
using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

// Turns the sizes in GigaamHParams into exact tensor names, types and shapes, and fills the
// pointers of GigaamWeights from the ggml context. Control starts in build_gigaam_weights, which
// binds the mel filterbank and window, then one of the two encoders, then the head. One Binder is
// shared by all steps, and its ok() state is tested between steps and in the layer loops, so a
// refusal ends the work early. The bool results of the encoder functions carry only the refusals
// that this state does not show.
constexpr const char *k_caller = "gigaam";

// Binds "<prefix><part>" for one block or layer.
class Scoped {
  public:
    // Keeps a reference and a bare pointer, so the binder and the caller's prefix buffer must
    // outlive this object. Both users build the prefix in a local array and finish with the object
    // in the same function.
    Scoped(Binder &b, const char *prefix) : b_(b), prefix_(prefix) {}
    void operator()(ggml_tensor *&slot, const char *part, const std::vector<ggml_type> &types,
                    const std::vector<int64_t> &shape) {
        // The joined name must fit in 127 characters, since snprintf cuts a longer one and the
        // lookup would then be for another name.
        char name[128];
        std::snprintf(name, sizeof name, "%s%s", prefix_, part);
        b_.bind(slot, name, types, shape);
    }

  private:
    Binder &b_;
    const char *prefix_;
};

// Shapes are in ggml order, innermost dimension first, so a linear weight is {inputs, outputs} and
// its bias has the output length. With d_model 768 and d_ff 3072, ff1.linear1 is {768, 3072} with
// a bias of 3072, and ff1.linear2 goes back with {3072, 768}.
void bind_conformer_block(Binder &binder, int index, const GigaamHParams &hp, GigaamBlock &k) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", index);
    Scoped b(binder, prefix);
    const int64_t d = hp.d_model, f = hp.d_ff;
    b(k.norm_ff1_w, "norm_ff1.weight", k_f32, {d});
    b(k.norm_ff1_b, "norm_ff1.bias", k_f32, {d});
    b(k.ff1_linear1_w, "ff1.linear1.weight", k_matrix, {d, f});
    b(k.ff1_linear1_b, "ff1.linear1.bias", k_f32, {f});
    b(k.ff1_linear2_w, "ff1.linear2.weight", k_matrix, {f, d});
    b(k.ff1_linear2_b, "ff1.linear2.bias", k_f32, {d});
    b(k.norm_conv_w, "norm_conv.weight", k_f32, {d});
    b(k.norm_conv_b, "norm_conv.bias", k_f32, {d});
    // Convolution kernels are {width, input channels, output channels}. This one puts out 2 * d
    // channels while the depthwise kernel below has d, so the conv module has to halve them in
    // between.
    b(k.pointwise1_w, "conv.pointwise1.weight", k_conv, {1, d, 2 * d});
    b(k.pointwise1_b, "conv.pointwise1.bias", k_f32, {2 * d});
    // The 1 is the number of input channels per group: each of the d channels has a kernel of its
    // own.
    b(k.depthwise_w, "conv.depthwise.weight", k_conv, {hp.conv_kernel, 1, d});
    b(k.depthwise_b, "conv.depthwise.bias", k_f32, {d});
    b(k.conv_ln_w, "conv.ln.weight", k_f32, {d});
    b(k.conv_ln_b, "conv.ln.bias", k_f32, {d});
    b(k.pointwise2_w, "conv.pointwise2.weight", k_conv, {1, d, d});
    b(k.pointwise2_b, "conv.pointwise2.bias", k_f32, {d});
    b(k.norm_attn_w, "norm_attn.weight", k_f32, {d});
    b(k.norm_attn_b, "norm_attn.bias", k_f32, {d});
    b(k.linear_q_w, "attn.linear_q.weight", k_matrix, {d, d});
    b(k.linear_q_b, "attn.linear_q.bias", k_f32, {d});
    b(k.linear_k_w, "attn.linear_k.weight", k_matrix, {d, d});
    b(k.linear_k_b, "attn.linear_k.bias", k_f32, {d});
    b(k.linear_v_w, "attn.linear_v.weight", k_matrix, {d, d});
    b(k.linear_v_b, "attn.linear_v.bias", k_f32, {d});
    b(k.linear_out_w, "attn.linear_out.weight", k_matrix, {d, d});
    b(k.linear_out_b, "attn.linear_out.bias", k_f32, {d});
    b(k.norm_ff2_w, "norm_ff2.weight", k_f32, {d});
    b(k.norm_ff2_b, "norm_ff2.bias", k_f32, {d});
    b(k.ff2_linear1_w, "ff2.linear1.weight", k_matrix, {d, f});
    b(k.ff2_linear1_b, "ff2.linear1.bias", k_f32, {f});
    b(k.ff2_linear2_w, "ff2.linear2.weight", k_matrix, {f, d});
    b(k.ff2_linear2_b, "ff2.linear2.bias", k_f32, {d});
    b(k.norm_out_w, "norm_out.weight", k_f32, {d});
    b(k.norm_out_b, "norm_out.bias", k_f32, {d});
}

// False after a refusal that the binder did not log.
bool bind_conformer(ggml_context *ctx, Binder &b, const GigaamHParams &hp, GigaamWeights &w) {
    const int64_t d = hp.d_model, k = hp.subs_kernel_size;
    // The first convolution reads the feat_in mel bands as channels; the second already works on d
    // channels.
    b.bind(w.pre_conv0_w, "enc.pre_encode.conv.0.weight", k_conv, {k, hp.feat_in, d});
    b.bind(w.pre_conv0_b, "enc.pre_encode.conv.0.bias", k_f32, {d});
    b.bind(w.pre_conv2_w, "enc.pre_encode.conv.2.weight", k_conv, {k, d, d});
    b.bind(w.pre_conv2_b, "enc.pre_encode.conv.2.bias", k_f32, {d});
    // True does not mean success here: the binder has refused a tensor, and build_gigaam_weights
    // finds that through b.ok().
    if (!b.ok()) return true;
    // The header's layer count is checked before the vector below is sized from it. 34 is the
    // number of tensors that bind_conformer_block binds per block, so a tensor added there changes
    // this figure too.
    if (!catalog::layers_fit(ctx, k_caller, "stt.gigaam.encoder.n_layers", hp.n_layers, 34)) return false;
    // Sized in full before the loop, because the loop hands out references to the elements and a
    // later resize would move them.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), GigaamBlock{});
    // Stops after the first block with a refused tensor; the slots of the blocks after it stay
    // null.
    for (int i = 0; i < hp.n_layers && b.ok(); ++i)
        bind_conformer_block(b, i, hp, w.blocks[static_cast<size_t>(i)]);
    return true;
}

// Three 3x3 convolutions take the channels from 1 to c0, c1 and c2, a depthwise and two pointwise
// convolutions follow, and a linear layer ends at d_model. Kernels here are two-dimensional: {3,
// 3, input channels, output channels}.
void bind_zapformer_frontend(Binder &b, const GigaamHParams &hp, GigaamWeights &w) {
    const int64_t c0 = hp.frontend_channels[0], c1 = hp.frontend_channels[1], c2 = hp.frontend_channels[2];
    // The mel width left for the linear layer: two of the three convolutions shrink it, each from
    // n to (n - 1) / 2. For feat_in 80 this gives 39, then 19, so with c2 = 128 the output weight
    // has 128 * 19 = 2432 inputs.
    const int64_t w2 = ((hp.feat_in - 1) / 2 - 1) / 2;
    const int64_t in_ch[3] = {1, c0, c1}, out_ch[3] = {c0, c1, c2};
    for (int i = 0; i < 3; ++i) {
        b.bind_layer(w.fe_conv_w[i], "enc.frontend.conv.%d.weight", i, k_conv, {3, 3, in_ch[i], out_ch[i]});
        b.bind_layer(w.fe_conv_b[i], "enc.frontend.conv.%d.bias", i, k_f32, {out_ch[i]});
    }
    b.bind(w.fe_dw_w, "enc.frontend.convnext.conv.dw.weight", k_conv, {3, 3, 1, c2});
    b.bind(w.fe_dw_b, "enc.frontend.convnext.conv.dw.bias", k_f32, {c2});
    // The pointwise pair widens c2 channels to 3 * c2 and brings them back, so the result has the
    // shape of the block's input.
    b.bind(w.fe_pw1_w, "enc.frontend.convnext.conv.pw1.weight", k_conv, {1, 1, c2, 3 * c2});
    b.bind(w.fe_pw1_b, "enc.frontend.convnext.conv.pw1.bias", k_f32, {3 * c2});
    b.bind(w.fe_pw2_w, "enc.frontend.convnext.conv.pw2.weight", k_conv, {1, 1, 3 * c2, c2});
    b.bind(w.fe_pw2_b, "enc.frontend.convnext.conv.pw2.bias", k_f32, {c2});
    b.bind(w.fe_out_w, "enc.frontend.out.weight", k_matrix, {c2 * w2, hp.d_model});
    b.bind(w.fe_out_b, "enc.frontend.out.bias", k_f32, {hp.d_model});
}

// The index counts layers over all stages, not within one. binary_search needs film_layers in
// ascending order; in an unsorted list a listed layer could be missed and its film tensors left
// unbound.
bool is_film_layer(const GigaamHParams &hp, int global) {
    return std::binary_search(hp.film_layers.begin(), hp.film_layers.end(), global);
}

// Takes two indices for the layer: `layer` restarts in each stage and goes into the tensor names,
// while `global` runs through all stages and selects the film tensors.
void bind_zapformer_layer(Binder &binder, const GigaamHParams &hp, const ZapformerStageHParams &s, int stage, int layer,
                          int global, ZapformerLayerWeights &l) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "enc.stages.%d.layers.%d.", stage, layer);
    Scoped b(binder, prefix);
    // The casts come before the products so that these are computed in 64 bits; a product of two
    // ints could overflow before it is widened.
    const int64_t dim = s.dim, ff = static_cast<int64_t>(s.ff_mult) * dim;
    // One projection puts out two parts of heads * qdim, another three parts of heads * vdim, and
    // the output projection takes in one such part. With 4 heads, qdim 32 and vdim 12 the widths
    // are qk = 256, vg = 144 and hv = 48.
    const int64_t qk = 2 * static_cast<int64_t>(s.heads) * s.qdim, vg = 3 * static_cast<int64_t>(s.heads) * s.vdim;
    const int64_t hv = static_cast<int64_t>(s.heads) * s.vdim;
    b(l.ff1_in_w, "ff1.in.weight", k_matrix, {dim, ff});
    b(l.ff1_in_b, "ff1.in.bias", k_f32, {ff});
    b(l.ff1_out_w, "ff1.out.weight", k_matrix, {ff, dim});
    b(l.ff1_out_b, "ff1.out.bias", k_f32, {dim});
    b(l.attn_in_norm_w, "attn.in_norm.weight", k_f32, {dim});
    b(l.attn_qk_in_w, "attn.qk_in.weight", k_matrix, {dim, qk});
    b(l.attn_qk_in_b, "attn.qk_in.bias", k_f32, {qk});
    b(l.attn_vg_in_w, "attn.vg_in.weight", k_matrix, {dim, vg});
    b(l.attn_vg_in_b, "attn.vg_in.bias", k_f32, {vg});
    b(l.attn_out_w, "attn.out.weight", k_matrix, {hv, dim});
    b(l.attn_out_b, "attn.out.bias", k_f32, {dim});
    // A kernel of 0 means a layer without the convolution and also without the second feed-forward
    // part. These slots then stay null, which is no error.
    if (s.conv_kernel > 0) {
        b(l.conv_in_w, "conv_in.weight", k_matrix, {dim, 2 * dim});
        b(l.conv_in_b, "conv_in.bias", k_f32, {2 * dim});
        b(l.conv_dw_w, "conv.dw.weight", k_conv, {s.conv_kernel, 1, dim});
        b(l.conv_dw_b, "conv.dw.bias", k_f32, {dim});
        b(l.conv_weighted_mean_w, "conv.weighted_mean.weight", k_f32, {dim});
        b(l.conv_out_w, "conv_out.weight", k_matrix, {dim, dim});
        b(l.conv_out_b, "conv_out.bias", k_f32, {dim});
        b(l.ff2_in_w, "ff2.in.weight", k_matrix, {dim, ff});
        b(l.ff2_in_b, "ff2.in.bias", k_f32, {ff});
        b(l.ff2_out_w, "ff2.out.weight", k_matrix, {ff, dim});
        b(l.ff2_out_b, "ff2.out.bias", k_f32, {dim});
    }
    b(l.out_norm_w, "out_norm.weight", k_f32, {dim});
    // Bound through the plain binder, since these names lie outside the stage prefix. The output
    // of 2 * dim gives two values per channel.
    if (is_film_layer(hp, global)) {
        binder.bind_layer(l.film_w, "lang.film.%d.weight", global, k_matrix, {hp.embedding_dim, 2 * dim});
        binder.bind_layer(l.film_b, "lang.film.%d.bias", global, k_f32, {2 * dim});
    }
}

// False after the logged refusal of an incomplete or unexpected language embedding.
bool bind_language(ggml_context *ctx, Binder &b, const GigaamHParams &hp, GigaamWeights &w) {
    // The embedding's row count and the fusion width are read from the tensors themselves, so both
    // tensors are looked up before anything is bound.
    ggml_tensor *embed = ggml_get_tensor(ctx, "lang.embed.weight");
    // Without language codes an embedding must be absent as well; finding one means that the
    // metadata and the tensors disagree.
    if (hp.language_codes.empty()) {
        if (embed == nullptr) return true;
        refuse_load(k_caller, "language embedding present without conditioning metadata");
        return false;
    }
    ggml_tensor *fusion_bias = ggml_get_tensor(ctx, "lang.fusion.0.bias");
    const int64_t codes = static_cast<int64_t>(hp.language_codes.size());
    // There must be more rows than codes: 5 codes need at least 6 rows. The null tests come first
    // because ne is read through the same pointers.
    if (embed == nullptr || embed->ne[1] <= codes || fusion_bias == nullptr || fusion_bias->ne[0] < 1) {
        refuse_load(k_caller, "missing or incomplete language embedding or fusion bias");
        return false;
    }
    // f comes from the bias alone, and the weights of both fusion layers are then checked against
    // it, so the parts have to agree with each other.
    const int64_t rows = embed->ne[1], f = fusion_bias->ne[0], e = hp.embedding_dim, d = hp.d_model;
    b.bind(w.lang_embed, "lang.embed.weight", k_f32, {e, rows});
    b.bind(w.fusion0_w, "lang.fusion.0.weight", k_matrix, {d, f});
    b.bind(w.fusion0_emb_w, "lang.fusion.0.emb.weight", k_matrix, {e, f});
    b.bind(w.fusion0_b, "lang.fusion.0.bias", k_f32, {f});
    b.bind(w.fusion1_w, "lang.fusion.1.weight", k_matrix, {f, d});
    b.bind(w.fusion1_b, "lang.fusion.1.bias", k_f32, {d});
    // True even when one of the binds above was refused; the caller's b.ok() covers that case.
    return true;
}

// False after a refusal that the binder did not log.
bool bind_zapformer(ggml_context *ctx, Binder &b, const GigaamHParams &hp, GigaamWeights &w) {
    bind_zapformer_frontend(b, hp, w);
    // A front end refusal is already in the binder's state, so this returns true, as
    // bind_conformer does.
    if (!b.ok()) return true;
    if (!catalog::layers_fit(ctx, k_caller, "stt.gigaam.encoder.n_layers", hp.n_layers, 9)) return false;
    w.stages.assign(hp.stages.size(), ZapformerStageWeights{});
    // Runs on across the stages: with stages of 2 and 3 layers the first has 0 and 1, the second
    // 2, 3 and 4.
    int global = 0;
    for (size_t si = 0; si < hp.stages.size() && b.ok(); ++si) {
        const ZapformerStageHParams &s = hp.stages[si];
        ZapformerStageWeights &sw = w.stages[si];
        // A stage's input projection is s.downsampling times as wide as the model, and proj_out
        // returns to that width. With d_model 512 and a downsampling of 2 the weights are {1024,
        // dim} and {dim, 1024}.
        const int64_t wide = static_cast<int64_t>(hp.d_model) * s.downsampling;
        const int stage = static_cast<int>(si);
        b.bind_layer(sw.proj, "enc.stages.%d.proj.weight", stage, k_matrix, {wide, s.dim});
        b.bind_layer(sw.proj_out, "enc.stages.%d.proj_out.weight", stage, k_matrix, {s.dim, wide});
        sw.layers.assign(static_cast<size_t>(s.layers), ZapformerLayerWeights{});
        for (int l = 0; l < s.layers && b.ok(); ++l, ++global)
            bind_zapformer_layer(b, hp, s, stage, l, global, sw.layers[static_cast<size_t>(l)]);
    }
    // After a binder refusal the language part is skipped and the result is true; otherwise the
    // result is that of bind_language.
    return !b.ok() || bind_language(ctx, b, hp, w);
}

// Binds either the CTC layer or the predictor with its joint network, never both; the slots of the
// other kind stay null.
void bind_head(Binder &b, const GigaamHParams &hp, GigaamWeights &w) {
    if (!hp.rnnt()) {
        // The CTC projection is stored as a convolution of width 1, hence the leading 1 and the
        // k_conv types.
        b.bind(w.ctc_w, "head.ctc.weight", k_conv, {1, hp.d_model, hp.head_num_classes});
        b.bind(w.ctc_b, "head.ctc.bias", k_f32, {hp.head_num_classes});
        return;
    }
    const int64_t p = hp.pred_hidden, j = hp.joint_hidden, v = hp.joint_num_classes;
    b.bind(w.predictor.embed, "pred.embed.weight", k_matrix, {p, hp.pred_vocab});
    // max keeps a negative layer count from becoming a huge size_t; the loop below then does not
    // run at all.
    w.predictor.layers.assign(static_cast<size_t>(std::max(hp.pred_n_layers, 0)), GigaamPredictor::LstmLayer{});
    for (int i = 0; i < hp.pred_n_layers && b.ok(); ++i) {
        GigaamPredictor::LstmLayer &l = w.predictor.layers[static_cast<size_t>(i)];
        // The four gates of an LSTM layer are stacked in one matrix, so each has 4 * p outputs.
        // Inputs and hidden state are both p wide, and one bias serves their sum.
        b.bind_layer(l.wx, "pred.lstm.%d.Wx", i, k_matrix, {p, 4 * p});
        b.bind_layer(l.wh, "pred.lstm.%d.Wh", i, k_matrix, {p, 4 * p});
        b.bind_layer(l.bias, "pred.lstm.%d.bias", i, k_f32, {4 * p});
    }
    // Encoder and predictor outputs are both brought to width j, where they can be combined, and
    // then mapped to the v classes.
    b.bind(w.joint_enc_w, "joint.enc.weight", k_matrix, {hp.d_model, j});
    b.bind(w.joint_enc_b, "joint.enc.bias", k_f32, {j});
    b.bind(w.joint_pred_w, "joint.pred.weight", k_matrix, {p, j});
    b.bind(w.joint_pred_b, "joint.pred.bias", k_f32, {j});
    b.bind(w.joint_out_w, "joint.out.weight", k_matrix, {j, v});
    b.bind(w.joint_out_b, "joint.out.bias", k_f32, {v});
}

} // namespace

// After a failure w may be partly filled, so its pointers are fit for use only after VELORA_OK.
velora_status build_gigaam_weights(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Binder b(ctx, k_caller);
    // A real FFT of n_fft samples has n_fft / 2 + 1 bins: 161 for 320. Each mel band has one
    // weight per bin.
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", k_f32, {hp.frontend.n_fft / 2 + 1, hp.frontend.num_mels});
    b.bind(w.window, "frontend.window", k_f32, {hp.frontend.win_length});
    bool encoder_ok = true;
    if (b.ok()) encoder_ok = hp.zapformer() ? bind_zapformer(ctx, b, hp, w) : bind_conformer(ctx, b, hp, w);
    if (!encoder_ok) return VELORA_ERR_GGUF_LOAD;
    if (b.ok()) bind_head(b, hp, w);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace gigaam
} // namespace velora
