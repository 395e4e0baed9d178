// The granite conformer encoder, shared by the granite families: an input projection, conformer
// blocks (macaron feed-forward halves, block-local Shaw relative-position attention, a convolution
// module whose batch norm is folded at load, a post norm), CTC self-conditioning after the middle
// block and the concatenation of chosen block outputs in front of the final one. Each family names
// its tensors through an EncoderNames table.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog_binder.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace granite_conformer {

// Tensor names of one block, after the block format's "%d" (the block) and "%s" (these suffixes).
struct BlockNames {
    const char *norm_ff1_w = "norm_ff1.weight", *norm_ff1_b = "norm_ff1.bias";
    const char *ff1_up_w = "ff1.up.weight", *ff1_up_b = "ff1.up.bias";
    const char *ff1_down_w = "ff1.down.weight", *ff1_down_b = "ff1.down.bias";
    const char *norm_attn_w = "norm_attn.weight", *norm_attn_b = "norm_attn.bias";
    const char *q_w = "attn.q.weight", *kv_w = "attn.kv.weight";
    const char *out_w = "attn.out.weight", *out_b = "attn.out.bias";
    const char *rel_pos_emb = "attn.rel_pos_emb.weight";
    const char *norm_conv_w = "norm_conv.weight", *norm_conv_b = "norm_conv.bias";
    const char *pw1_w = "conv.pointwise1.weight", *pw1_b = "conv.pointwise1.bias";
    const char *dw_w = "conv.depthwise.weight";
    const char *bn_w = "conv.bn.weight", *bn_b = "conv.bn.bias";
    const char *bn_mean = "conv.bn.running_mean", *bn_var = "conv.bn.running_var";
    const char *pw2_w = "conv.pointwise2.weight", *pw2_b = "conv.pointwise2.bias";
    const char *norm_ff2_w = "norm_ff2.weight", *norm_ff2_b = "norm_ff2.bias";
    const char *ff2_up_w = "ff2.up.weight", *ff2_up_b = "ff2.up.bias";
    const char *ff2_down_w = "ff2.down.weight", *ff2_down_b = "ff2.down.bias";
    const char *norm_post_w = "norm_post.weight", *norm_post_b = "norm_post.bias";
};

// A family's tensor-name table; the defaults are granite_speech's.
struct EncoderNames {
    const char *input_linear_w = "enc.input_linear.weight", *input_linear_b = "enc.input_linear.bias";
    const char *ctc_proj_w = "enc.ctc_proj.weight", *ctc_proj_b = "enc.ctc_proj.bias";
    const char *ctc_bypass_w = "enc.ctc_bypass.weight", *ctc_bypass_b = "enc.ctc_bypass.bias";
    const char *block_format = "enc.blocks.%d.%s";
    BlockNames block;
};

struct EncoderGeometry {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0; // mid-encoder CTC classes
    int32_t ff_mult = 0;
    int32_t conv_kernel = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;
    int32_t context_size = 0;
    std::vector<int32_t> cat_layers; // block counts whose outputs are concatenated in front
    int32_t ff_inner = 0;            // feed-forward inner width; 0: hidden x ff_mult
    bool pointwise_matrix = false;   // pointwise convolutions stored as [in, out] matrices, not [1, in, out]
};

// The weights of one block; the two folded handles are made at load.
struct EncBlock {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_up_w = nullptr, *ff1_up_b = nullptr, *ff1_down_w = nullptr, *ff1_down_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *kv_w = nullptr, *out_w = nullptr, *out_b = nullptr, *rel_pos_emb = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_up_w = nullptr, *ff2_up_b = nullptr, *ff2_down_w = nullptr, *ff2_down_b = nullptr;
    ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

// Tensors a block holds in the file.
constexpr int64_t k_block_tensors = 32;

struct EncoderWeights {
    ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
    ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
    ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
    std::vector<EncBlock> blocks;
};

// Width of the encoder output: the hidden size once per kept block plus the final one.
int64_t output_width(const EncoderGeometry &g);

// Binds the globals, then (after the layer count, named `layers_key`, was checked against the
// tensors the file holds) every block: false at the first refusal, logged by the binder.
bool bind_encoder(catalog::Binder &b, const EncoderGeometry &g, const EncoderNames &names, const char *layers_key,
                  EncoderWeights &w);

// The blocks alone, after the layer count (named `layers_key`) was checked against the tensors the
// file holds: for a family that binds its globals itself.
bool bind_encoder_blocks(catalog::Binder &b, const EncoderGeometry &g, const EncoderNames &names,
                         const char *layers_key, EncoderWeights &w);

// Folds every block's batch norm with `eps` into its bn_scale and bn_shift (a new context and one
// buffer on `backend`, both handed to the caller): 0, 4 or 7.
velora_status fold_batch_norms(EncoderWeights &w, const EncoderGeometry &g, ggml_backend_t backend, float eps,
                               const char *caller, ggml_context *&ctx_out, ggml_backend_buffer_t &buffer_out);

// Frees what fold_batch_norms handed out (either may be NULL) and clears both.
void free_folded_norms(ggml_context *&ctx, ggml_backend_buffer_t &buffer);

// Table rows for the key offsets of a block, distance C - 1 down to -(C - 1): entry k is
// M + C - 1 - k.
std::vector<int32_t> precompute_pos_rows(int32_t C, int32_t M);

// C x C zeros; with 0 < valid < C every row hides the key columns valid .. C - 1.
std::vector<float> precompute_last_block_mask(int32_t C, int32_t valid);

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;     // "enc.mel_in" F32 [input_dim, T]
    ggml_tensor *pos_rows = nullptr;   // "enc.pos_rows" I32 [2C - 1]
    ggml_tensor *block_mask = nullptr; // "enc.last_block_mask" F32 [C, C, n_blocks]
    ggml_tensor *zero_pad = nullptr;   // "enc.zero_pad" F32 [H, n_blocks x C - T], NULL when none
    ggml_tensor *out = nullptr;        // "enc.out" [output width, T]
    ggml_cgraph *graph = nullptr;
    ggml_tensor *input_linear = nullptr;
    ggml_tensor *block_first = nullptr;
    ggml_tensor *block_mid = nullptr;
    ggml_tensor *block_last = nullptr;
    int32_t n_blocks = 0;
    int32_t last_len = 0;
};

// The encoder over T input rows; graph NULL after an ERROR line opened by `caller` ("<family>
// encoder").
EncoderGraph build_encoder_graph(ggml_context *ctx, const EncoderWeights &w, const EncoderGeometry &g, int32_t T,
                                 const char *caller);

// The pieces of the encoder graph, for a family that taps or feeds its blocks in its own way.

// The inputs of an encoder over T rows (mel_in, pos_rows, block_mask, zero_pad, n_blocks and
// last_len of the result); false for T < 1 or C < 1.
bool make_encoder_inputs(ggml_context *ctx, const EncoderGeometry &g, int32_t T, EncoderGraph &eg);

// The residual stream after each part of a block.
struct BlockTaps {
    ggml_tensor *post_ff1 = nullptr;
    ggml_tensor *post_attn = nullptr;
    ggml_tensor *post_conv = nullptr;
    ggml_tensor *post_ff2 = nullptr;
};

// One block over x [H, T] with the inputs of `eg`: feed-forward half, attention, convolution module,
// feed-forward half, post norm. NULL when the attention refuses (logged). `taps` may be NULL.
ggml_tensor *encoder_block(ggml_context *ctx, ggml_tensor *x, const EncBlock &k, const EncoderGeometry &g,
                           const EncoderGraph &eg, int32_t T, BlockTaps *taps = nullptr);

// The self-conditioning after the middle block: logits = ctc_proj(x), p = softmax(logits), x +
// ctc_bypass(p). `logits` and `probs` (may be NULL) receive the two intermediates.
ggml_tensor *self_condition(ggml_context *ctx, ggml_tensor *x, const EncoderWeights &w, ggml_tensor **logits = nullptr,
                            ggml_tensor **probs = nullptr);

// Uploads the input rows, the position rows, the block masks and the zero padding.
void upload_encoder_inputs(const EncoderGraph &eg, const EncoderGeometry &g, const std::vector<float> &input);

} // namespace granite_conformer
} // namespace velora
