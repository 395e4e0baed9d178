// The sava tensor catalogue: every network tensor bound with its type and shape checked.
#include <cstdio>

#include "arch/sava/sava_model.h"
#include "catalog_binder.h"

namespace velora {
namespace sava {
namespace {

constexpr const char *k_caller = "sava";

using catalog::k_f32;
using catalog::k_matrix;

// The slot is a reference to a field of the weight struct, so a successful bind lands there
// directly. This overload takes names joined from a layer prefix; fixed names go to the binder's
// own bind.
void bind(catalog::Binder &b, ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types,
          const std::vector<int64_t> &shape) {
    b.bind(slot, name.c_str(), types, shape);
}

} // namespace

// Serves the trunk, voice-activity and turn blocks alike, with dim as the width of the stream the
// block sits in. It makes its own binder, so the result covers just these five tensors and the
// caller must test it beside its own binder. Shapes list the input width first, as ggml orders
// dimensions.
bool bind_attn(ggml_context *ctx, const std::string &p, int dim, const AttnHParams &a, AttnWeights &w) {
    catalog::Binder b(ctx, k_caller);
    // One matrix yields queries, keys and values: 8 heads, 2 key/value heads and a head_dim of 64
    // give (8 + 2 * 2) * 64 = 768 outputs.
    const int64_t hd = a.head_dim, qkv = (int64_t{a.num_heads} + 2 * int64_t{a.num_kv_heads}) * hd;
    bind(b, w.norm, p + ".norm_attn.weight", k_f32, {dim});
    bind(b, w.qkv, p + ".attn.qkv.weight", k_matrix, {dim, qkv});
    // Both norms are as long as one head, not the full query width, so the same scale serves every
    // head.
    bind(b, w.q_norm, p + ".attn.q_norm.weight", k_f32, {hd});
    bind(b, w.k_norm, p + ".attn.k_norm.weight", k_f32, {hd});
    // The input is the joined query heads, whose width need not equal dim.
    bind(b, w.out, p + ".attn.out.weight", k_matrix, {int64_t{a.num_heads} * hd, dim});
    return b.ok();
}

bool bind_mlp(ggml_context *ctx, const std::string &p, int dim, int inner, MlpWeights &w) {
    catalog::Binder b(ctx, k_caller);
    bind(b, w.norm, p + ".norm_mlp.weight", k_f32, {dim});
    bind(b, w.gate, p + ".mlp.gate.weight", k_matrix, {dim, inner});
    bind(b, w.up, p + ".mlp.up.weight", k_matrix, {dim, inner});
    bind(b, w.down, p + ".mlp.down.weight", k_matrix, {inner, dim});
    return b.ok();
}

// Needs hyper-parameters that passed validate, since mamba_inner, mamba_heads, conv_dim and
// feature_width are 0 before it. A failure returns early and leaves w partly bound, so w is usable
// only after VELORA_OK.
velora_status bind_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    const int64_t H = hp.hidden_size, VH = hp.vad_hidden_size, TH = hp.turn_hidden_size, E = hp.vad_embed_size;
    const int64_t inner = hp.mamba_inner, heads = hp.mamba_heads, conv = hp.conv_dim;
    catalog::Binder b(ctx, k_caller);
    // With the defaults a frame has 128 * 4 + 1 = 513 features, so two frames make an input of
    // 1026.
    b.bind(w.mixer_proj, "mixer.proj.weight", k_matrix, {int64_t{hp.mixer_context_frames} * hp.feature_width, H});
    b.bind(w.mixer_norm, "mixer.norm_out.weight", k_f32, {H});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // Sized once before the loop, so the references taken to its elements stay valid.
    w.blocks.assign(static_cast<size_t>(hp.n_layers()), Block{});
    for (int i = 0; i < hp.n_layers(); ++i) {
        Block &blk = w.blocks[static_cast<size_t>(i)];
        blk.is_mamba = hp.layer_is_mamba[static_cast<size_t>(i)];
        const std::string p = "trunk." + std::to_string(i);
        if (blk.is_mamba) {
            bind(b, blk.norm_mix, p + ".norm_mix.weight", k_f32, {H});
            // The projection is split three ways: the gate (inner), the convolution input (conv)
            // and one step size per head. Defaults give 1024 + 1280 + 16 = 2320.
            bind(b, blk.ssm_in, p + ".ssm.in.weight", k_matrix, {H, inner + conv + heads});
            // Depthwise: one kernel per channel, hence no input-channel dimension.
            bind(b, blk.conv1d_weight, p + ".ssm.conv1d.weight", k_f32, {hp.mamba_conv_kernel, conv});
            bind(b, blk.conv1d_bias, p + ".ssm.conv1d.bias", k_f32, {conv});
            bind(b, blk.dt_bias, p + ".ssm.dt.bias", k_f32, {heads});
            bind(b, blk.a, p + ".ssm.a", k_f32, {1, heads});
            bind(b, blk.d, p + ".ssm.d", k_f32, {heads});
            bind(b, blk.norm_gated, p + ".ssm.norm_gated.weight", k_f32, {inner});
            bind(b, blk.ssm_out, p + ".ssm.out.weight", k_matrix, {inner, H});
            if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
        } else if (!bind_attn(ctx, p, hp.hidden_size, hp.trunk_attention, blk.attn)) {
            return VELORA_ERR_GGUF_LOAD;
        }
        // Both layer kinds end in the same feed-forward block.
        if (!bind_mlp(ctx, p, hp.hidden_size, hp.ffn_size, blk.mlp)) return VELORA_ERR_GGUF_LOAD;
    }
    b.bind(w.trunk_norm, "trunk.norm_out.weight", k_f32, {H});
    b.bind(w.vad_norm_in, "head.vad.norm_in.weight", k_f32, {H});
    b.bind(w.vad_down, "head.vad.down.weight", k_matrix, {H, VH});
    // The test of b comes first, so a failure above stops before the block is bound.
    if (!b.ok() || !bind_attn(ctx, "head.vad.blk", hp.vad_hidden_size, hp.vad_attention, w.vad_attn) ||
        !bind_mlp(ctx, "head.vad.blk", hp.vad_hidden_size, hp.vad_ffn_size, w.vad_mlp))
        return VELORA_ERR_GGUF_LOAD;
    b.bind(w.vad_norm_out, "head.vad.norm_out.weight", k_f32, {VH});
    b.bind(w.vad_readout_w, "head.vad.readout.weight", k_matrix, {VH, 1});
    b.bind(w.vad_readout_b, "head.vad.readout.bias", k_f32, {1});
    b.bind(w.vad_readout_la_w, "head.vad.readout_la.weight", k_matrix, {VH, 1});
    b.bind(w.vad_readout_la_b, "head.vad.readout_la.bias", k_f32, {1});
    b.bind(w.turn_norm_in, "head.turn.norm_in.weight", k_f32, {H});
    // Weight and bias are vectors because the input is a single speech value per frame, spread
    // over E channels.
    b.bind(w.speech_embed_w, "head.turn.speech_embed.weight", k_f32, {E});
    b.bind(w.speech_embed_b, "head.turn.speech_embed.bias", k_f32, {E});
    b.bind(w.turn_down, "head.turn.down.weight", k_matrix, {H + E, TH});
    if (!b.ok() || !bind_attn(ctx, "head.turn.blk", hp.turn_hidden_size, hp.turn_attention, w.turn_attn) ||
        !bind_mlp(ctx, "head.turn.blk", hp.turn_hidden_size, hp.turn_ffn_size, w.turn_mlp))
        return VELORA_ERR_GGUF_LOAD;
    b.bind(w.turn_norm_out, "head.turn.norm_out.weight", k_f32, {TH});
    // One output per turn horizon.
    b.bind(w.turn_readout_w, "head.turn.readout.weight", k_matrix, {TH, hp.n_turn_horizons});
    b.bind(w.turn_readout_b, "head.turn.readout.bias", k_f32, {hp.n_turn_horizons});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace sava
} // namespace velora
