// The network graph of one clip: block 0 as one product over the host im2col, three SE-Res2
// blocks, the multi-layer feature aggregation, attentive statistics pooling with global context,
// the embedding and the classifier. Activations are [channels, frames], channels fastest.
#include <cfloat>
#include <string>

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/langid_session.h"
#include "common/nn/gelu.h"
#include "common/nn/sgemm_op.h"
#include "debug_dump.h"
#include "ggml.h"

namespace velora {
namespace ecapa_tdnn {
namespace {

ggml_tensor *name(ggml_tensor *t, const std::string &text) {
    ggml_set_name(t, text.c_str());
    return t;
}

// w x x, F32 accumulation; `weight` is the tensor whose buffer tells whether the graph runs on the
// host (w itself or the weight it is a view of).
ggml_tensor *product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, const ggml_tensor *weight,
                     const std::string &label) {
    return name(ops::mul_mat_sgemm(ctx, w, x, ops::on_host(weight)), label);
}

// y plus the bias, ReLU, times the batch-norm scale plus its shift, per channel.
ggml_tensor *bias_relu_bn(ggml_context *ctx, ggml_tensor *y, ggml_tensor *bias, ggml_tensor *scale, ggml_tensor *shift,
                          const std::string &label) {
    if (bias != nullptr) y = name(ggml_add(ctx, y, bias), label + ".bias");
    y = name(ggml_relu(ctx, y), label + ".relu");
    y = name(ggml_mul(ctx, y, scale), label + ".bn_scale");
    return name(ggml_add(ctx, y, shift), label + ".bn");
}

// Mean over frames of a [channels, frames] tensor, as a [channels, 1] column.
ggml_tensor *time_mean(ggml_context *ctx, ggml_tensor *x, const std::string &label) {
    ggml_tensor *by_channel = name(ggml_cont(ctx, ggml_transpose(ctx, x)), label + ".by_channel");
    ggml_tensor *mean = name(ggml_mean(ctx, by_channel), label + ".mean");
    return name(ggml_reshape_2d(ctx, mean, x->ne[0], 1), label);
}

// Chunks 1 to 7 of t ([C, T] seen as [w, 8, T]): branch i convolves chunk i (plus branch i - 1's
// output from i = 2) over its reflect-padded frames, and its output replaces chunk i. The outputs are
// written into t itself, or into a copy of it when `keep_input` (t is dumped afterwards).
ggml_tensor *res2(ggml_context *ctx, const HParams &hp, const SeRes2Block &blk, int number, ggml_tensor *t,
                  ggml_tensor *reflect_idx, ggml_tensor *chunk_ids, bool keep_input) {
    const int64_t w = hp.branch_channels(), frames = t->ne[1];
    const int64_t k = hp.kernel_sizes[number], d = hp.dilations[number];
    const std::string label = "enc.blk." + std::to_string(number) + ".res2";
    ggml_tensor *target = keep_input ? name(ggml_cont(ctx, t), label + ".copy") : t;
    ggml_tensor *chunks = name(ggml_reshape_3d(ctx, target, w, k_res2_scale, frames), label + ".chunks");
    ggml_tensor *prev = nullptr;
    for (int i = 1; i < k_res2_scale; ++i) {
        const TdnnLayer &layer = blk.res2[i - 1];
        const std::string branch = label + "." + std::to_string(i - 1);
        ggml_tensor *in =
            name(ggml_view_2d(ctx, t, w, frames, t->nb[1], static_cast<size_t>(i * w) * sizeof(float)), branch + ".in");
        if (prev != nullptr) in = name(ggml_add(ctx, in, prev), branch + ".in_sum");
        ggml_tensor *padded = name(ggml_get_rows(ctx, in, reflect_idx), branch + ".padded");
        ggml_tensor *y = nullptr;
        for (int64_t j = 0; j < k; ++j) {
            const std::string tap = branch + ".tap." + std::to_string(j);
            ggml_tensor *wj = name(ggml_view_2d(ctx, layer.weight, w, w, layer.weight->nb[1],
                                                static_cast<size_t>(j) * layer.weight->nb[2]),
                                   tap + ".w");
            ggml_tensor *xj =
                name(ggml_view_2d(ctx, padded, w, frames, padded->nb[1], static_cast<size_t>(j * d) * padded->nb[1]),
                     tap + ".x");
            ggml_tensor *p = product(ctx, wj, xj, layer.weight, tap + ".mm");
            y = y == nullptr ? p : name(ggml_add(ctx, y, p), tap + ".sum");
        }
        y = bias_relu_bn(ctx, y, layer.bias, layer.bn_scale, layer.bn_shift, branch);
        prev = y;
        ggml_tensor *row = name(ggml_reshape_3d(ctx, y, w, 1, frames), branch + ".row");
        ggml_tensor *id =
            name(ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(i) * sizeof(int32_t)), branch + ".id");
        chunks = name(ggml_set_rows(ctx, chunks, row, id), branch + ".set");
    }
    return name(ggml_reshape_2d(ctx, chunks, t->ne[0], frames), label + ".out");
}

// u times sigmoid(c2 x ReLU(c1 x mean_t(u) + b1) + b2), per channel.
ggml_tensor *squeeze_excite(ggml_context *ctx, const SeRes2Block &blk, ggml_tensor *u, const std::string &label) {
    ggml_tensor *s = time_mean(ctx, u, label + ".squeeze");
    s = name(ggml_add(ctx, product(ctx, blk.se_c1_weight, s, blk.se_c1_weight, label + ".c1"), blk.se_c1_bias),
             label + ".c1.bias");
    s = name(ggml_relu(ctx, s), label + ".c1.relu");
    s = name(ggml_add(ctx, product(ctx, blk.se_c2_weight, s, blk.se_c2_weight, label + ".c2"), blk.se_c2_bias),
             label + ".c2.bias");
    s = name(ggml_sigmoid(ctx, s), label + ".gate");
    return name(ggml_mul(ctx, u, s), label + ".out");
}

// sqrt(clamp(v, eps, largest float)).
ggml_tensor *floored_sqrt(ggml_context *ctx, ggml_tensor *v, float eps, const std::string &label) {
    return name(ggml_sqrt(ctx, name(ggml_clamp(ctx, v, eps, FLT_MAX), label + ".clamp")), label);
}

// Attentive statistics pooling with global context over m [C_mfa, T]: the weighted means followed
// by the weighted standard deviations, [2 C_mfa, 1].
ggml_tensor *attentive_pooling(ggml_context *ctx, const Model &model, ggml_tensor *m, EcapaGraph &g) {
    const HParams &hp = model.hparams;
    const Weights &w = model.weights;
    const int64_t c_mfa = m->ne[0];
    ggml_tensor *x = name(ggml_cont(ctx, ggml_transpose(ctx, m)), "enc.asp.x_by_channel"); // [T, C_mfa]
    ggml_tensor *mu = name(ggml_mean(ctx, x), "enc.asp.mean");                             // [1, C_mfa]
    ggml_tensor *e = name(ggml_sub(ctx, x, mu), "enc.asp.centred");
    ggml_tensor *sq = name(ggml_sqr(ctx, e), "enc.asp.centred_sq");
    ggml_tensor *sigma = floored_sqrt(ctx, name(ggml_mean(ctx, sq), "enc.asp.var"), hp.asp_eps, "enc.asp.std");
    ggml_tensor *mu_col = name(ggml_reshape_2d(ctx, mu, c_mfa, 1), "enc.asp.mean_col");
    ggml_tensor *sigma_col = name(ggml_reshape_2d(ctx, sigma, c_mfa, 1), "enc.asp.std_col");

    ggml_tensor *ctx_term = product(ctx, w.asp_tdnn_mean, mu_col, w.asp_tdnn_mean, "enc.asp.tdnn.mean");
    ctx_term =
        name(ggml_add(ctx, ctx_term, product(ctx, w.asp_tdnn_std, sigma_col, w.asp_tdnn_std, "enc.asp.tdnn.std")),
             "enc.asp.tdnn.context");
    ctx_term = name(ggml_add(ctx, ctx_term, w.asp_tdnn_bias), "enc.asp.tdnn.context_bias");
    ggml_tensor *a = product(ctx, w.asp_tdnn_x, m, w.asp_tdnn_x, "enc.asp.tdnn.x");
    a = name(ggml_add(ctx, a, ctx_term), "enc.asp.tdnn.sum");
    a = bias_relu_bn(ctx, a, nullptr, w.asp_tdnn_bn_scale, w.asp_tdnn_bn_shift, "enc.asp.tdnn");
    a = name(ggml_tanh(ctx, a), "enc.asp.tdnn.tanh");

    // The attention bias is constant along time, so the softmax over time is taken without it; it
    // is added only to the logits that are dumped.
    ggml_tensor *logits = product(ctx, w.asp_attn_weight, a, w.asp_attn_weight, "enc.asp.attn"); // [C_mfa, T]
    if (debug::enabled()) {
        g.attn_logits = name(ggml_add(ctx, logits, w.asp_attn_bias), "enc.asp.attn_logits");
        debug::mark_tensor_for_dump(g.attn_logits);
    }
    ggml_tensor *by_time = name(ggml_cont(ctx, ggml_transpose(ctx, logits)), "enc.asp.attn_by_channel");
    ggml_tensor *alpha = name(ggml_soft_max(ctx, by_time), "enc.asp.alpha"); // [T, C_mfa]

    ggml_tensor *u = name(ggml_sum_rows(ctx, name(ggml_mul(ctx, alpha, e), "enc.asp.alpha_e")), "enc.asp.u");
    ggml_tensor *v = name(ggml_sum_rows(ctx, name(ggml_mul(ctx, alpha, sq), "enc.asp.alpha_sq")), "enc.asp.v");
    ggml_tensor *mean = name(ggml_add(ctx, mu, u), "enc.asp.weighted_mean");
    ggml_tensor *var = name(ggml_sub(ctx, v, name(ggml_sqr(ctx, u), "enc.asp.u_sq")), "enc.asp.weighted_var");
    ggml_tensor *std = floored_sqrt(ctx, var, hp.asp_eps, "enc.asp.weighted_std");
    ggml_tensor *pooled = ggml_concat(ctx, name(ggml_reshape_2d(ctx, mean, c_mfa, 1), "enc.asp.weighted_mean_col"),
                                      name(ggml_reshape_2d(ctx, std, c_mfa, 1), "enc.asp.weighted_std_col"), 0);
    return name(pooled, "enc.asp.out");
}

ggml_tensor *leaky(ggml_context *ctx, ggml_tensor *x, float slope, const std::string &label) {
    return name(ggml_leaky_relu(ctx, x, slope, false), label);
}

ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const std::string &label) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, type, n0, n1);
    ggml_set_input(t);
    return name(t, label);
}

} // namespace

int64_t graph_nodes(const HParams &hp) {
    // The operations build_graph adds, counted as it adds them (views and reshapes included).
    constexpr int64_t layer = 5;   // product, bias, ReLU, bn scale, bn shift
    constexpr int64_t branch = 9;  // input view, gather, bias/ReLU/bn, row, id, set
    constexpr int64_t per_tap = 4; // weight view, frames view, product, sum
    constexpr int64_t res2 = 2 + k_res2_branches * branch + (k_res2_branches - 1); // chunk views, sums
    constexpr int64_t se = 11;                                                     // mean over time, two layers, gate
    constexpr int64_t block = 2 * layer + res2 + se + 1;                           // plus the residual
    constexpr int64_t tail = layer                                                 // block 0
                             + 9                                                   // MFA
                             + 37                                                  // pooling, with the dumped logits
                             + 1      // the copy that keeps block 1's tdnn1 for dumping
                             + 2 + 6; // embedding, classifier
    int64_t nodes = tail;
    for (int b = 1; b <= k_se_res2_blocks; ++b)
        nodes += block + k_res2_branches * (per_tap * int64_t{hp.kernel_sizes[b]} - 1);
    return nodes;
}

ggml_tensor *tdnn_1x1(ggml_context *ctx, const TdnnLayer &layer, ggml_tensor *x) {
    // "blk.1.tdnn1.weight" names its layer's intermediates "enc.blk.1.tdnn1.*".
    std::string label = ggml_get_name(layer.weight);
    label = "enc." + label.substr(0, label.rfind(".weight"));
    ggml_tensor *y = product(ctx, layer.weight, x, layer.weight, label + ".mm");
    return bias_relu_bn(ctx, y, layer.bias, layer.bn_scale, layer.bn_shift, label);
}

EcapaGraph build_graph(ggml_context *ctx, const Model &model, int64_t frames) {
    const HParams &hp = model.hparams;
    const Weights &w = model.weights;
    EcapaGraph g;
    g.mel_im2col = input(ctx, GGML_TYPE_F32, hp.im2col_cols(), frames, "fe.mel.im2col");
    for (int b = 0; b < k_se_res2_blocks; ++b)
        g.reflect_idx[b] = input(ctx, GGML_TYPE_I32, frames + 2 * hp.pad(b + 1), 1, "reflect.idx." + std::to_string(b));
    g.chunk_ids = input(ctx, GGML_TYPE_I32, k_res2_scale, 1, "res2.chunk_ids");

    ggml_tensor *x = product(ctx, w.blk0_weight_im2col, g.mel_im2col, w.blk0_weight_im2col, "enc.blk.0.mm");
    x = bias_relu_bn(ctx, x, w.blk0_bias, w.blk0_bn_scale, w.blk0_bn_shift, "enc.blk.0");
    g.blk0_out = name(x, "enc.blk.0.out");
    debug::mark_tensor_for_dump(g.blk0_out);

    for (int b = 0; b < k_se_res2_blocks; ++b) {
        const int number = b + 1;
        const SeRes2Block &blk = w.blocks[b];
        const std::string label = "enc.blk." + std::to_string(number);
        ggml_tensor *t = tdnn_1x1(ctx, blk.tdnn1, x);
        const bool dump_tdnn1 = number == 1 && debug::enabled();
        ggml_tensor *r = res2(ctx, hp, blk, number, t, g.reflect_idx[b], g.chunk_ids, dump_tdnn1);
        ggml_tensor *u = tdnn_1x1(ctx, blk.tdnn2, r);
        u = squeeze_excite(ctx, blk, u, label + ".se");
        if (number == 1) {
            // Without dumping, the Res2 outputs overwrite t in place.
            if (dump_tdnn1) g.blk1_tdnn1 = debug::mark_tensor_for_dump(name(t, "enc.blk.1.tdnn1.out"));
            g.blk1_res2 = debug::mark_tensor_for_dump(name(r, "enc.blk.1.res2.out"));
            g.blk1_se = debug::mark_tensor_for_dump(name(u, "enc.blk.1.se.out"));
        }
        x = name(ggml_add(ctx, u, x), label + ".out");
        g.block_out[b] = debug::mark_tensor_for_dump(x);
    }

    ggml_tensor *m = product(ctx, w.mfa_w1, g.block_out[0], w.mfa_w1, "enc.mfa.w1");
    m = name(ggml_add(ctx, m, product(ctx, w.mfa_w2, g.block_out[1], w.mfa_w2, "enc.mfa.w2")), "enc.mfa.sum2");
    m = name(ggml_add(ctx, m, product(ctx, w.mfa_w3, g.block_out[2], w.mfa_w3, "enc.mfa.w3")), "enc.mfa.sum3");
    m = bias_relu_bn(ctx, m, w.mfa_bias, w.mfa_bn_scale, w.mfa_bn_shift, "enc.mfa");
    g.mfa_out = debug::mark_tensor_for_dump(name(m, "enc.mfa.out"));

    g.pooled = debug::mark_tensor_for_dump(attentive_pooling(ctx, model, m, g));
    ggml_tensor *e = product(ctx, w.fc_weight, g.pooled, w.fc_weight, "enc.fc");
    g.embedding = debug::mark_tensor_for_dump(name(ggml_add(ctx, e, w.fc_bias), "enc.emb"));

    ggml_tensor *h = leaky(ctx, g.embedding, hp.classifier_leaky_slope, "cls.in");
    h = name(ggml_add(ctx, product(ctx, w.cls_l1_weight, h, w.cls_l1_weight, "cls.l1"), w.cls_l1_bias), "cls.l1.bias");
    g.hidden = debug::mark_tensor_for_dump(leaky(ctx, h, hp.classifier_leaky_slope, "cls.hidden"));
    ggml_tensor *s = product(ctx, w.cls_out_weight, g.hidden, w.cls_out_weight, "cls.out");
    g.logits = name(ggml_add(ctx, s, w.cls_out_bias), "cls.logits_raw");
    ggml_set_output(g.logits);
    g.scores = g.logits;

    g.graph = ggml_new_graph_custom(ctx, k_graph_size, false);
    ggml_build_forward_expand(g.graph, g.logits);
    if (g.attn_logits != nullptr) ggml_build_forward_expand(g.graph, g.attn_logits);
    return g;
}

} // namespace ecapa_tdnn
} // namespace velora
