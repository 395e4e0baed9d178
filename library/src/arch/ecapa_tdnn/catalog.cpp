/*
 * Connects the named tensors of a model context to the fields of Weights, stating for each the
 * kind of type and the shape that the hyperparameters demand. Small helpers build the names from a
 * prefix and are shared by the repeated blocks. All binds go through one Binder, whose state is
 * asked once at the end, so the single binds need no checks of their own. Shapes are in ggml
 * order, with the input width first.
 */
#include "arch/ecapa_tdnn/catalog.h"

#include <cstdio>
#include <string>

#include "catalog_binder.h"

namespace velora {
namespace ecapa_tdnn {
namespace {

using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

// The folded per-channel terms of a layer: ".bias", ".bn.scale", ".bn.shift".
void bind_terms(catalog::Binder &b, const std::string &prefix, int64_t out, TdnnLayer &layer) {
    // These terms have one value per output channel, whatever the input width of the layer.
    b.bind(layer.bias, (prefix + ".bias").c_str(), k_f32, {out});
    b.bind(layer.bn_scale, (prefix + ".bn.scale").c_str(), k_f32, {out});
    b.bind(layer.bn_shift, (prefix + ".bn.shift").c_str(), k_f32, {out});
}

void bind_tdnn(catalog::Binder &b, const std::string &prefix, int64_t in, int64_t out, TdnnLayer &layer) {
    // The weight has no kernel dimension: the layer acts on each frame alone, as a matrix product.
    b.bind(layer.weight, (prefix + ".weight").c_str(), k_matrix, {in, out});
    bind_terms(b, prefix, out, layer);
}

void bind_block(catalog::Binder &b, int number, const HParams &hp, SeRes2Block &blk) {
    // Blocks handled here are numbered from 1, and kernel_sizes is indexed by that number, because
    // entry 0 belongs to the plain convolution blk.0.
    const int64_t c = hp.block_channels(), w = hp.branch_channels(), k = hp.kernel_sizes[number];
    const std::string prefix = "blk." + std::to_string(number) + ".";
    bind_tdnn(b, prefix + "tdnn1", c, c, blk.tdnn1);
    for (int j = 0; j < k_res2_branches; ++j) {
        // Branches count from 0 while blocks count from 1, so the first name is
        // "blk.1.res2.0.conv.weight". The extra ".conv" level is why bind_terms, which appends
        // ".bias" directly, does not fit here.
        const std::string branch = prefix + "res2." + std::to_string(j);
        b.bind(blk.res2[j].weight, (branch + ".conv.weight").c_str(), k_conv, {w, w, k});
        b.bind(blk.res2[j].bias, (branch + ".conv.bias").c_str(), k_f32, {w});
        b.bind(blk.res2[j].bn_scale, (branch + ".bn.scale").c_str(), k_f32, {w});
        b.bind(blk.res2[j].bn_shift, (branch + ".bn.shift").c_str(), k_f32, {w});
    }
    bind_tdnn(b, prefix + "tdnn2", c, c, blk.tdnn2);
    // The two matrices narrow c channels to se_channels and widen them again, so their shapes
    // mirror each other.
    b.bind(blk.se_c1_weight, (prefix + "se.c1.weight").c_str(), k_matrix, {c, hp.se_channels});
    b.bind(blk.se_c1_bias, (prefix + "se.c1.bias").c_str(), k_f32, {hp.se_channels});
    b.bind(blk.se_c2_weight, (prefix + "se.c2.weight").c_str(), k_matrix, {hp.se_channels, c});
    b.bind(blk.se_c2_bias, (prefix + "se.c2.bias").c_str(), k_f32, {c});
}

} // namespace

// Binds one layer on its own under a given prefix, with the same names and shapes as inside a
// block.
velora_status load_tdnn(ggml_context *ctx, const char *prefix, int64_t in, int64_t out, TdnnLayer &layer) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    catalog::Binder b(ctx, k_family);
    bind_tdnn(b, prefix, in, out, layer);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

velora_status build_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t c = hp.block_channels(), c_mfa = hp.mfa_channels(), a = hp.attention_channels;
    catalog::Binder b(ctx, k_family);
    // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins, so 400 samples would
    // give rows of 201 values.
    b.bind(w.filterbank, "frontend.mel_filterbank", k_f32, {int64_t{hp.n_fft} / 2 + 1, hp.num_mels});
    b.bind(w.blk0_weight, "blk.0.conv.weight", k_conv, {hp.num_mels, c, hp.kernel_sizes[0]});
    b.bind(w.blk0_bias, "blk.0.conv.bias", k_f32, {c});
    b.bind(w.blk0_bn_scale, "blk.0.bn.scale", k_f32, {c});
    b.bind(w.blk0_bn_shift, "blk.0.bn.shift", k_f32, {c});
    // The array index starts at 0 and the tensor names at 1, so kernel_sizes must hold
    // k_se_res2_blocks + 1 entries.
    for (int i = 0; i < k_se_res2_blocks; ++i)
        bind_block(b, i + 1, hp, w.blocks[i]);
    // Three weights of equal shape, each taking c channels, share a single bias, scale and shift.
    b.bind(w.mfa_w1, "mfa.w1.weight", k_matrix, {c, c_mfa});
    b.bind(w.mfa_w2, "mfa.w2.weight", k_matrix, {c, c_mfa});
    b.bind(w.mfa_w3, "mfa.w3.weight", k_matrix, {c, c_mfa});
    b.bind(w.mfa_bias, "mfa.bias", k_f32, {c_mfa});
    b.bind(w.mfa_bn_scale, "mfa.bn.scale", k_f32, {c_mfa});
    b.bind(w.mfa_bn_shift, "mfa.bn.shift", k_f32, {c_mfa});
    // The same split again: three matrices map c_mfa channels each to the attention width, with
    // one common set of terms.
    b.bind(w.asp_tdnn_x, "asp.tdnn.x.weight", k_matrix, {c_mfa, a});
    b.bind(w.asp_tdnn_mean, "asp.tdnn.mean.weight", k_matrix, {c_mfa, a});
    b.bind(w.asp_tdnn_std, "asp.tdnn.std.weight", k_matrix, {c_mfa, a});
    b.bind(w.asp_tdnn_bias, "asp.tdnn.bias", k_f32, {a});
    b.bind(w.asp_tdnn_bn_scale, "asp.tdnn.bn.scale", k_f32, {a});
    b.bind(w.asp_tdnn_bn_shift, "asp.tdnn.bn.shift", k_f32, {a});
    // Leads back from the attention width to c_mfa, giving one output per channel.
    b.bind(w.asp_attn_weight, "asp.attn.weight", k_matrix, {a, c_mfa});
    b.bind(w.asp_attn_bias, "asp.attn.bias", k_f32, {c_mfa});
    // The input is twice c_mfa wide: with c_mfa at 1536, each row has 3072 values. From here each
    // layer's output width is the next one's input width, down to n_classes.
    b.bind(w.fc_weight, "fc.weight", k_matrix, {2 * c_mfa, hp.embedding_dim});
    b.bind(w.fc_bias, "fc.bias", k_f32, {hp.embedding_dim});
    b.bind(w.cls_l1_weight, "cls.l1.weight", k_matrix, {hp.embedding_dim, hp.classifier_hidden});
    b.bind(w.cls_l1_bias, "cls.l1.bias", k_f32, {hp.classifier_hidden});
    b.bind(w.cls_out_weight, "cls.out.weight", k_matrix, {hp.classifier_hidden, hp.n_classes});
    b.bind(w.cls_out_bias, "cls.out.bias", k_f32, {hp.n_classes});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace ecapa_tdnn
} // namespace velora
