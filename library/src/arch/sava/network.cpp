/*
 * Turns a step's shape and a model's weights into ggml graph nodes; the values are computed later,
 * when the graph runs. build() makes the input tensors first, because the Mamba and attention code
 * picks them out of gt_, then leads the columns through mixer, trunk and the two heads, the turn
 * head also taking the voice head's speech probability. Stream state is updated in two ways:
 * mixer, speech, convolution and scan state through copies gathered in copies_, the key and value
 * rings by ggml_set_rows inside the graph. Chained blocks pass their state on as tensors, so one
 * graph can cover several steps.
 */
#include "arch/sava/network.h"

#include <cfloat>
#include <cmath>
#include <string>

#include "arch/sava/sava_model.h"
#include "arch/sava/stream.h"
#include "common/nn/gelu.h"
#include "common/nn/sgemm_op.h"
#include "ggml.h"

namespace velora {
namespace sava {
namespace {

// ggml views take strides and offsets in bytes, so element counts are multiplied by this.
constexpr size_t k_f = sizeof(float);

// Joins tensors along dimension `dim` as a balanced tree (a chain would copy the front n times).
ggml_tensor *concat_all(ggml_context *ctx, const std::vector<ggml_tensor *> &parts, size_t lo, size_t hi, int dim) {
    // The range must hold at least one part: an empty one would never reach this end of the
    // recursion. A single part comes back as it is, with no node added.
    if (hi - lo == 1) return parts[lo];
    // Five parts split into 2 and 3, and the halves keep their order, so the result reads like a
    // plain left-to-right join.
    const size_t mid = lo + (hi - lo) / 2;
    return ggml_concat(ctx, concat_all(ctx, parts, lo, mid, dim), concat_all(ctx, parts, mid, hi, dim), dim);
}

// Lives for one build. It owns no tensors: they belong to ctx_, and the results go out through gt_
// and copies_, which are the caller's objects.
class Builder {
  public:
    Builder(ggml_context *ctx, const Model &model, Stream *const *streams, const StepShape &shape, GraphTensors &gt,
            std::vector<ggml_tensor *> &copies)
        : ctx_(ctx), model_(model), hp_(model.hparams), streams_(streams), shape_(shape), gt_(gt), copies_(copies) {}

    bool build();

  private:
    // A weight's product, on the sgemm operation where the graph runs on the CPU.
    ggml_tensor *mm(ggml_tensor *w, ggml_tensor *x) { return ops::mul_mat_sgemm(ctx_, w, x, ops::on_host(w)); }
    // Normalizes over the first dimension, without subtracting a mean, then scales by the learned
    // weight. For a [hd, heads, columns] input that means each head of each column by itself.
    ggml_tensor *rms(ggml_tensor *x, ggml_tensor *weight) {
        return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, hp_.rms_eps), weight);
    }
    // Per-stream blocks joined along `dim`, stream 0's block repeated into the padding columns.
    ggml_tensor *join_streams(std::vector<ggml_tensor *> blocks, int dim);
    // Returns x moved one column later in time: column t holds what x had at t - 1, and a stream's
    // first column comes from the saved member. Also queues the copy that saves the last real
    // column for the next step.
    ggml_tensor *carry(ggml_tensor *x, ggml_tensor *Stream::*member);
    ggml_tensor *mlp(ggml_tensor *h, const MlpWeights &w);
    ggml_tensor *mamba(size_t layer, ggml_tensor *x, const Block &blk, LayerTaps &taps);
    ggml_tensor *attention(size_t group, ggml_tensor *x, const AttnWeights &w, const AttnHParams &a);
    // The stream that block b of the columns belongs to.
    Stream &stream(int b) const { return *streams_[shape_.chained ? 0 : b]; }
    // Hands the same tensor back, so a name can be given in the middle of an expression without
    // changing the graph.
    ggml_tensor *tap(ggml_tensor *t, const std::string &name) {
        ggml_set_name(t, name.c_str());
        return t;
    }

    ggml_context *ctx_;
    const Model &model_;
    const HParams &hp_;
    Stream *const *streams_;
    StepShape shape_;
    GraphTensors &gt_;
    std::vector<ggml_tensor *> &copies_;
};

// Takes the vector by value because it appends the padding to it. At least one block is needed,
// and the missing columns must be a multiple of frames_per_stream. With one stream, T = 1 and 4
// columns, block 0 is joined four times; the repeats add no new computation of the block.
ggml_tensor *Builder::join_streams(std::vector<ggml_tensor *> blocks, int dim) {
    const int64_t per = shape_.frames_per_stream;
    int64_t have = per * static_cast<int64_t>(blocks.size());
    ggml_tensor *first = blocks.front();
    while (have < shape_.columns) {
        blocks.push_back(first);
        have += per;
    }
    return concat_all(ctx_, blocks, 0, blocks.size(), dim);
}

ggml_tensor *Builder::carry(ggml_tensor *x, ggml_tensor *Stream::*member) {
    const int64_t C = x->ne[0], T = shape_.frames_per_stream, d = shape_.real_frames;
    if (shape_.chained) {
        // Whole steps one after the other: every column sees the one before it.
        ggml_tensor *saved = stream(0).*member;
        // With 3 blocks of T = 4 and d = 2, the last real column is 2 * 4 + 2 - 1 = 9. Columns 10
        // and 11 are filler and must not reach the saved state.
        const int64_t cols = shape_.columns, last = (shape_.n_streams - 1) * T + d - 1;
        // The copy is only queued. Run earlier, it would overwrite the saved column that the
        // concat below still has to read.
        copies_.push_back(ggml_cpy(ctx_, ggml_view_1d(ctx_, x, C, x->nb[1] * last), saved));
        return ggml_concat(ctx_, ggml_view_2d(ctx_, saved, C, 1, C * k_f, 0),
                           ggml_view_2d(ctx_, x, C, cols - 1, x->nb[1], 0), 1);
    }
    std::vector<ggml_tensor *> blocks;
    for (int s = 0; s < shape_.n_streams; ++s) {
        ggml_tensor *saved = streams_[s]->*member;
        ggml_tensor *prev = ggml_view_2d(ctx_, saved, C, 1, C * k_f, 0);
        // Shifts within the stream's own block, so no column sees a neighbouring stream. With T =
        // 1 the saved column is the whole block, and a view of zero columns is avoided.
        if (T > 1) prev = ggml_concat(ctx_, prev, ggml_view_2d(ctx_, x, C, T - 1, x->nb[1], x->nb[1] * (s * T)), 1);
        blocks.push_back(prev);
        // For s = 2, T = 4, d = 1 this is column 8, the only real frame of that block.
        ggml_tensor *last = ggml_view_1d(ctx_, x, C, x->nb[1] * (s * T + d - 1));
        copies_.push_back(ggml_cpy(ctx_, last, saved));
    }
    return join_streams(blocks, 1);
}

// The residual is already added here, unlike in mamba() and attention(), whose callers add their
// input themselves.
ggml_tensor *Builder::mlp(ggml_tensor *h, const MlpWeights &w) {
    ggml_tensor *n = rms(h, w.norm);
    ggml_tensor *g = ggml_silu(ctx_, mm(w.gate, n));
    ggml_tensor *u = mm(w.up, n);
    return ggml_add(ctx_, h, mm(w.down, ggml_mul(ctx_, g, u)));
}

// One projection yields three parts per column: the gate z, the convolution input xbc and the step
// sizes dt. Each block then runs its own convolution and scan from its stream's state, and the
// joined outputs are gated, normalized and projected. The result lacks the residual.
ggml_tensor *Builder::mamba(size_t layer, ggml_tensor *x, const Block &blk, LayerTaps &taps) {
    const int64_t inner = hp_.mamba_inner, conv = hp_.conv_dim, heads = hp_.mamba_heads, hd = hp_.mamba_head_dim;
    const int64_t S = hp_.mamba_state_size, G = hp_.mamba_num_groups, k = hp_.mamba_conv_kernel;
    const int64_t T = shape_.frames_per_stream, cols = shape_.columns;
    ggml_tensor *p = mm(blk.ssm_in, rms(x, blk.norm_mix));
    ggml_tensor *z = ggml_cont(ctx_, ggml_view_2d(ctx_, p, inner, cols, p->nb[1], 0));
    // Transposed so that time is the first dimension, the one along which the convolution slides
    // and the carried inputs are joined.
    ggml_tensor *xbc =
        ggml_cont(ctx_, ggml_transpose(ctx_, ggml_view_2d(ctx_, p, conv, cols, p->nb[1], inner * k_f))); // [cols, conv]
    ggml_tensor *dt = ggml_view_2d(ctx_, p, heads, cols, p->nb[1], (inner + conv) * k_f);
    std::vector<ggml_tensor *> outs;
    const int64_t state_values = S * hd * heads;
    ggml_tensor *conv_in = nullptr, *scan_in = nullptr; // chained: what the block before leaves
    for (int s = 0; s < shape_.n_streams; ++s) {
        SsmState &st = stream(s).ssm[layer];
        const int64_t d = shape_.real(s);
        ggml_tensor *cols_s = ggml_cont(ctx_, ggml_view_2d(ctx_, xbc, T, conv, xbc->nb[1], s * T * k_f));
        // Putting k - 1 earlier inputs in front makes the convolution causal and gives exactly T
        // outputs: with k = 4 and T = 4, 7 rows in and 4 out.
        ggml_tensor *u =
            ggml_concat(ctx_, conv_in != nullptr ? conv_in : st.conv_state, cols_s, 0); // [k - 1 + T, conv]
        ggml_tensor *c = ggml_ssm_conv(ctx_, ggml_reshape_3d(ctx_, u, k - 1 + T, conv, 1), blk.conv1d_weight);
        c = ggml_silu(ctx_, ggml_add(ctx_, c, blk.conv1d_bias)); // [conv, T, 1]
        // The convolved channels are cut into the scan's three inputs: inner values for the
        // signal, G * S for B and G * S for Cm. conv_dim must therefore cover inner + 2 * G * S.
        ggml_tensor *xs = ggml_view_4d(ctx_, c, hd, heads, T, 1, hd * k_f, c->nb[1], c->nb[1] * T, 0);
        ggml_tensor *B = ggml_view_4d(ctx_, c, S, G, T, 1, S * k_f, c->nb[1], c->nb[1] * T, inner * k_f);
        ggml_tensor *Cm = ggml_view_4d(ctx_, c, S, G, T, 1, S * k_f, c->nb[1], c->nb[1] * T, (inner + G * S) * k_f);
        ggml_tensor *dts =
            ggml_add(ctx_, ggml_view_2d(ctx_, dt, heads, T, dt->nb[1], dt->nb[1] * (s * T)), blk.dt_bias);
        dts = ggml_reshape_3d(ctx_, dts, heads, T, 1);
        // The scan is asked for K states, not just the final one, because filler frames after the
        // real ones would spoil the final state. T = 4 and d = 1 give K = 4; a full block gives K
        // = 1.
        const int64_t K = T + 1 - d;
        ggml_tensor *r =
            ggml_ssm_scan(ctx_, scan_in != nullptr ? scan_in : st.scan_state, xs, dts, blk.a, B, Cm, gt_.scan_row, K);
        ggml_tensor *y = ggml_view_4d(ctx_, r, hd, heads, T, 1, hd * k_f, hd * heads * k_f, hd * heads * T * k_f, 0);
        if (s == 0) taps.ssm_y = tap(ggml_reshape_2d(ctx_, ggml_cont(ctx_, y), inner, T), "trunk.ssm_y");
        // The learned skip path: the scan's input, scaled per head by blk.d, is added to its
        // output.
        ggml_tensor *ys = ggml_add(ctx_, y, ggml_mul(ctx_, xs, ggml_reshape_3d(ctx_, blk.d, 1, heads, 1)));
        outs.push_back(ggml_reshape_2d(ctx_, ys, inner, T));
        // The k - 1 inputs ending at the last real frame, and the state after it.
        ggml_tensor *conv_out = ggml_view_2d(ctx_, u, k - 1, conv, u->nb[1], d * k_f);
        // The states follow the T output columns in the scan's result, and the wanted one is the
        // last of the K, at index T - d. With T = 4 and d = 1 that is index 3; with d = T it is
        // index 0.
        const size_t snapshot = static_cast<size_t>(hd * heads * T + (T - d) * state_values) * k_f;
        if (shape_.writes_state(s)) {
            copies_.push_back(ggml_cpy(ctx_, conv_out, st.conv_state));
            copies_.push_back(ggml_cpy(ctx_, ggml_view_1d(ctx_, r, state_values, snapshot), st.scan_state));
        } else {
            // A chained block that is not the last feeds its end state straight to the next one;
            // the stream's own tensors are written once, by the last block.
            conv_in = ggml_cont(ctx_, conv_out);
            scan_in = ggml_view_4d(ctx_, r, S, hd, heads, 1, S * k_f, S * hd * k_f, state_values * k_f, snapshot);
        }
    }
    ggml_tensor *y = join_streams(outs, 1); // [inner, cols]
    ggml_tensor *g = ggml_mul(ctx_, y, ggml_silu(ctx_, z));
    // The norm is taken over each of the G groups of inner / G values separately, after gating.
    // The shape is flattened again because norm_gated holds one weight per inner value.
    g = ggml_rms_norm(ctx_, ggml_reshape_3d(ctx_, g, inner / G, G, cols), hp_.rms_eps);
    g = ggml_mul(ctx_, ggml_reshape_2d(ctx_, g, inner, cols), blk.norm_gated);
    return mm(blk.ssm_out, g);
}

// `group` picks the ring state, index and mask that belong together, so it must follow the order
// in which build() counts the attention layers. New keys and values go into the stream's rings
// first, and the queries then read the whole ring under the mask. The result lacks the residual.
ggml_tensor *Builder::attention(size_t group, ggml_tensor *x, const AttnWeights &w, const AttnHParams &a) {
    const int64_t hd = a.head_dim, nh = a.num_heads, nkv = a.num_kv_heads, cols = shape_.columns;
    const int64_t T = shape_.frames_per_stream, rows = T < k_min_columns ? k_min_columns : T;
    ggml_tensor *qkv = mm(w.qkv, rms(x, w.norm));
    ggml_tensor *q = ggml_cont(ctx_, ggml_view_3d(ctx_, qkv, hd, nh, cols, hd * k_f, qkv->nb[1], 0));
    ggml_tensor *k = ggml_cont(ctx_, ggml_view_3d(ctx_, qkv, hd, nkv, cols, hd * k_f, qkv->nb[1], nh * hd * k_f));
    ggml_tensor *v = ggml_cont(ctx_, ggml_view_2d(ctx_, qkv, nkv * hd, cols, qkv->nb[1], (nh + nkv) * hd * k_f));
    q = rope(ctx_, rms(q, w.q_norm), gt_.rope_cos, gt_.rope_sin);
    k = rope(ctx_, rms(k, w.k_norm), gt_.rope_cos, gt_.rope_sin);
    // Applied to the scores inside the softmax before the mask is added; hd = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    std::vector<ggml_tensor *> outs;
    // Chained: each block writes into the rings as the block before left them, after that block's
    // reads (the blocks' outputs are joined in order, so their nodes come in order).
    ggml_tensor *k_in = nullptr, *v_in = nullptr;
    for (int s = 0; s < shape_.n_streams; ++s) {
        AttnState &st = stream(s).attn[group];
        const int64_t R = st.ring;
        ggml_tensor *index = gt_.kv_index[group][static_cast<size_t>(s)];
        ggml_tensor *qs = ggml_view_3d(ctx_, q, hd, nh, T, q->nb[1], q->nb[2], q->nb[2] * (s * T));
        qs = ggml_permute(ctx_, qs, 0, 2, 1, 3); // [hd, T, nh]
        // Repeats the queries until there are `rows` of them, the row count the mask was made
        // with. k_min_columns must be a multiple of T for the repeat to fit. Only the first T
        // result rows are kept further down.
        if (T < rows) qs = ggml_repeat(ctx_, qs, ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, hd, rows, nh));
        ggml_tensor *ks = ggml_view_2d(ctx_, k, nkv * hd, T, k->nb[2], k->nb[2] * (s * T));
        // ggml_set_rows writes into the ring's own memory and returns a view of it. Reading
        // through kr, not st.k_ring, is what makes the scores depend on the write, so a frame can
        // attend to itself.
        ggml_tensor *kr = ggml_set_rows(ctx_, k_in != nullptr ? k_in : st.k_ring, ks, index); // [nkv hd, R]
        ggml_tensor *vs = ggml_view_2d(ctx_, v, nkv * hd, T, v->nb[1], v->nb[1] * (s * T));
        // The value ring is stored transposed, with the R slots of one channel side by side. Each
        // new value is thus a row of length 1, and the ring can enter the product below without
        // another transpose.
        vs = ggml_reshape_3d(ctx_, ggml_cont(ctx_, ggml_transpose(ctx_, vs)), 1, T, nkv * hd);
        ggml_tensor *vr =
            ggml_set_rows(ctx_, v_in != nullptr ? v_in : ggml_reshape_3d(ctx_, st.v_ring, 1, R, nkv * hd), vs, index);
        if (shape_.chained) {
            k_in = kr;
            v_in = vr;
        }
        ggml_tensor *keys = ggml_permute(ctx_, ggml_view_3d(ctx_, kr, hd, nkv, R, hd * k_f, kr->nb[1], 0), 0, 2, 1, 3);
        ggml_tensor *scores = ggml_mul_mat(ctx_, keys, qs); // [R, rows, nh]
        ggml_tensor *probs = ggml_soft_max_ext(ctx_, scores, gt_.kv_mask[group][static_cast<size_t>(s)], scale, 0.0f);
        // With fewer key and value heads than query heads, ggml broadcasts them in consecutive
        // runs: for nh = 8 and nkv = 2, query heads 0 to 3 use head 0. nh must be a multiple of
        // nkv.
        ggml_tensor *o = ggml_mul_mat(ctx_, ggml_reshape_3d(ctx_, vr, R, hd, nkv), probs); // [hd, rows, nh]
        o = ggml_cont(ctx_, ggml_permute(ctx_, o, 0, 2, 1, 3));                            // [hd, nh, rows]
        if (rows != T) o = ggml_view_3d(ctx_, o, hd, nh, T, o->nb[1], o->nb[2], 0);
        outs.push_back(o);
    }
    ggml_tensor *o = join_streams(outs, 2); // [hd, nh, cols]
    // Removes from each head's output its component along the same column's own value vector,
    // scaled by xsa_alpha. With o = (3, 4), v = (1, 0) and alpha 1, the coefficient is 3 and (0,
    // 4) remains.
    if (a.xsa) {
        const int64_t per = nh / nkv;
        ggml_tensor *o4 = ggml_reshape_4d(ctx_, o, hd, per, nkv, cols);
        ggml_tensor *v4 = ggml_reshape_4d(ctx_, v, hd, 1, nkv, cols);
        ggml_tensor *dot = ggml_sum_rows(ctx_, ggml_mul(ctx_, o4, v4));
        // The lower bound keeps an all-zero value vector from causing a division by zero.
        ggml_tensor *norm = ggml_clamp(ctx_, ggml_sum_rows(ctx_, ggml_sqr(ctx_, v4)), 1e-12f, FLT_MAX);
        ggml_tensor *coef = ggml_div(ctx_, dot, norm); // [1, per, nkv, cols]
        if (a.xsa_alpha != 1.0f) coef = ggml_scale(ctx_, coef, a.xsa_alpha);
        ggml_tensor *own = ggml_mul(ctx_, ggml_repeat(ctx_, v4, o4), coef);
        o = ggml_sub(ctx_, o4, own);
    }
    return mm(w.out, ggml_reshape_2d(ctx_, o, nh * hd, cols));
}

bool Builder::build() {
    const Weights &w = model_.weights;
    const int64_t cols = shape_.columns, T = shape_.frames_per_stream;
    // The rotary inputs are sized by the trunk's head_dim but also serve both heads' attention, so
    // those head sizes have to agree with it.
    const int64_t half = hp_.trunk_attention.head_dim / 2;
    gt_.mel = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, hp_.mel_width, cols);
    gt_.log_energy = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1, cols);
    gt_.scan_row = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, 1);
    gt_.rope_cos = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, half, 1, cols);
    gt_.rope_sin = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, half, 1, cols);
    for (ggml_tensor *t : {gt_.mel, gt_.log_energy, gt_.scan_row, gt_.rope_cos, gt_.rope_sin})
        ggml_set_input(t);
    const size_t groups = static_cast<size_t>(hp_.n_attention_groups());
    gt_.kv_index.assign(groups, {});
    gt_.kv_mask.assign(groups, {});
    // One index and one mask per group and block: the index names the ring slot each of the T new
    // frames goes to, and the mask has a row per query and a column per slot.
    for (size_t a = 0; a < groups; ++a)
        for (int s = 0; s < shape_.n_streams; ++s) {
            const AttnState &st = stream(s).attn[a];
            ggml_tensor *index = ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, T);
            ggml_tensor *mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, st.ring, T < k_min_columns ? k_min_columns : T);
            ggml_set_input(index);
            ggml_set_input(mask);
            gt_.kv_index[a].push_back(index);
            gt_.kv_mask[a].push_back(mask);
        }

    ggml_tensor *f = ggml_concat(ctx_, gt_.mel, gt_.log_energy, 0); // [feature_width, cols]
    // Previous frame first, then the current one, so mixer_proj takes twice the feature width.
    ggml_tensor *m = ggml_concat(ctx_, carry(f, &Stream::mixer_carry), f, 0);
    ggml_tensor *x = gt_.mixer_out = tap(rms(mm(w.mixer_proj, m), w.mixer_norm), "mixer.out");
    gt_.layers.assign(w.blocks.size(), LayerTaps{});
    size_t group = 0;
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        const Block &blk = w.blocks[i];
        LayerTaps &taps = gt_.layers[i];
        // Only attention blocks advance `group`. With two of them the trunk uses groups 0 and 1,
        // the voice head 2 and the turn head 3, which is why the heads below take group and group
        // + 1.
        ggml_tensor *sub = blk.is_mamba ? mamba(i, x, blk, taps) : attention(group++, x, blk.attn, hp_.trunk_attention);
        taps.mix = tap(sub, "trunk." + std::to_string(i) + ".mix");
        x = taps.out = tap(mlp(ggml_add(ctx_, x, sub), blk.mlp), "trunk." + std::to_string(i) + ".out");
    }
    ggml_tensor *t = gt_.trunk_norm = tap(rms(x, w.trunk_norm), "trunk.norm");

    ggml_tensor *v = mm(w.vad_down, rms(t, w.vad_norm_in));
    v = ggml_add(ctx_, v, attention(group, v, w.vad_attn, hp_.vad_attention));
    v = mlp(v, w.vad_mlp);
    ggml_tensor *vh = gt_.vad_hidden = tap(rms(v, w.vad_norm_out), "head.vad.hidden");
    gt_.speech_logits = ggml_add(ctx_, mm(w.vad_readout_w, vh), w.vad_readout_b);
    gt_.speech_la_logits = ggml_add(ctx_, mm(w.vad_readout_la_w, vh), w.vad_readout_la_b);

    const int64_t E = hp_.vad_embed_size;
    // The turn head gets the speech probability of the frame before, not of the current one; for
    // the first column it comes from speech_carry.
    ggml_tensor *sp = gt_.turn_speech_in =
        tap(carry(ggml_sigmoid(ctx_, gt_.speech_logits), &Stream::speech_carry), "head.turn.speech_in");
    // ggml_mul broadcasts only its second operand, so the embedding weight is widened to all
    // columns before it is multiplied by the one probability per column.
    ggml_tensor *emb_w = ggml_repeat(ctx_, ggml_reshape_2d(ctx_, w.speech_embed_w, E, 1),
                                     ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, E, cols));
    ggml_tensor *emb = gt_.turn_embed =
        tap(ggml_add(ctx_, ggml_mul(ctx_, emb_w, sp), w.speech_embed_b), "head.turn.embed");
    ggml_tensor *ti = gt_.turn_input = tap(ggml_concat(ctx_, rms(t, w.turn_norm_in), emb, 0), "head.turn.input");
    ggml_tensor *u = mm(w.turn_down, ti);
    u = ggml_add(ctx_, u, attention(group + 1, u, w.turn_attn, hp_.turn_attention));
    u = mlp(u, w.turn_mlp);
    ggml_tensor *uh = gt_.turn_hidden = tap(rms(u, w.turn_norm_out), "head.turn.hidden");
    gt_.turn_logits = ggml_add(ctx_, mm(w.turn_readout_w, uh), w.turn_readout_b);
    for (ggml_tensor *o : {gt_.speech_logits, gt_.speech_la_logits, gt_.turn_logits})
        ggml_set_output(o);
    return gt_.turn_logits != nullptr;
}

} // namespace

// Pairs element i with element i + hd / 2 and turns each pair by its column's angle; cos and sin
// are broadcast over the heads. The pair (1, 0) with cos 0 and sin 1 becomes (0, 1).
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *x, ggml_tensor *cos, ggml_tensor *sin) {
    const int64_t half = x->ne[0] / 2;
    ggml_tensor *x1 = ggml_cont(ctx, ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0));
    ggml_tensor *x2 =
        ggml_cont(ctx, ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], half * sizeof(float)));
    ggml_tensor *lo = ggml_sub(ctx, ggml_mul(ctx, x1, cos), ggml_mul(ctx, x2, sin));
    ggml_tensor *hi = ggml_add(ctx, ggml_mul(ctx, x2, cos), ggml_mul(ctx, x1, sin));
    return ggml_concat(ctx, lo, hi, 0);
}

bool build_network(ggml_context *ctx, const Model &model, Stream *const *streams, const StepShape &shape,
                   GraphTensors &gt, std::vector<ggml_tensor *> &state_copies) {
    return Builder(ctx, model, streams, shape, gt, state_copies).build();
}

} // namespace sava
} // namespace velora
