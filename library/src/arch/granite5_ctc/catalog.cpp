/*
 * Supplies what the shared conformer binder needs for this model: the tensor names that differ
 * from its defaults, and a geometry copied from the hyperparameters. build_granite5_ctc_weights
 * passes both to the shared binder, then binds the two front-end tensors through the same Binder.
 * A failure in the encoder part returns before the front-end tensors are looked up.
 */
#include "arch/granite5_ctc/catalog.h"

#include "catalog_binder.h"

namespace velora {
namespace granite5_ctc {
namespace {

constexpr const char *k_caller = "granite5_ctc";

// Only the feed-forward and closing-norm names are replaced; the other fields keep the defaults
// EncoderNames gives them.
granite_conformer::EncoderNames family_names() {
    granite_conformer::EncoderNames n;
    granite_conformer::BlockNames &b = n.block;
    b.ff1_up_w = "ff1.linear1.weight";
    b.ff1_up_b = "ff1.linear1.bias";
    b.ff1_down_w = "ff1.linear2.weight";
    b.ff1_down_b = "ff1.linear2.bias";
    b.ff2_up_w = "ff2.linear1.weight";
    b.ff2_up_b = "ff2.linear1.bias";
    b.ff2_down_w = "ff2.linear2.weight";
    b.ff2_down_b = "ff2.linear2.bias";
    b.norm_post_w = "norm_out.weight";
    b.norm_post_b = "norm_out.bias";
    return n;
}

} // namespace

// build_granite5_ctc_weights passes this geometry to the binder, so a wrong field here changes the
// shapes the tensors are checked against.
granite_conformer::EncoderGeometry encoder_geometry(const Granite5CtcHParams &hp) {
    granite_conformer::EncoderGeometry g;
    g.n_layers = hp.n_layers;
    g.hidden = hp.hidden;
    g.n_heads = hp.n_heads;
    g.head_dim = hp.head_dim;
    g.input_dim = hp.input_dim;
    g.output_dim = hp.output_dim;
    g.ff_mult = 1;
    g.ff_inner = hp.intermediate;
    g.conv_kernel = hp.conv_kernel_size;
    g.conv_expansion = hp.conv_expansion;
    g.max_pos_emb = hp.max_pos_emb;
    g.context_size = hp.context_size;
    g.pointwise_matrix = true;
    return g;
}

velora_status build_granite5_ctc_weights(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    catalog::Binder b(ctx, k_caller);
    if (!granite_conformer::bind_encoder(b, encoder_geometry(hp), family_names(), "stt.granite5_ctc.encoder.n_layers",
                                         w.enc))
        return VELORA_ERR_GGUF_LOAD;
    // One row per bin of a real FFT: n_fft = 512 gives 512 / 2 + 1 = 257 bins per mel filter.
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", catalog::k_f32,
           {int64_t{hp.frontend.n_fft} / 2 + 1, hp.frontend.num_mels});
    b.bind(w.window, "frontend.window", catalog::k_f32, {hp.frontend.win_length});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace granite5_ctc
} // namespace velora
