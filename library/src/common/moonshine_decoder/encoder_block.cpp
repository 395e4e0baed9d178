/*
 * Sets up the encoder blocks' tensor handles and builds their feed-forward graph nodes. The blocks
 * have to be bound first, because the graph builders read the handles straight from the block they
 * are given. Both feed-forward variants share the same first product and GELU, and differ only in
 * how the second product meets the residual.
 */
#include "common/moonshine_decoder/encoder_block.h"

#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "common/nn/sgemm_op.h"

namespace velora {
namespace moonshine_decoder {

using catalog::k_f32;
using catalog::k_matrix;

bool bind_encoder_blocks(catalog::Binder &b, std::vector<EncoderBlock> &blocks, int n_layers, int64_t d, int64_t a,
                         int64_t ffn) {
    // Starts from fresh blocks, so a binding that stops early leaves the remaining handles null
    // instead of keeping old ones. A zero or negative layer count gives an empty vector, and the
    // loop is skipped.
    blocks.assign(static_cast<size_t>(n_layers > 0 ? n_layers : 0), EncoderBlock{});
    for (int i = 0; i < n_layers && b.ok(); ++i) {
        EncoderBlock &k = blocks[static_cast<size_t>(i)];
        b.bind_layer(k.attn_norm_w, "enc.blocks.%d.norm_attn.weight", i, k_f32, {d});
        // ggml puts the input width in dimension 0: the query, key and value matrices take d to a,
        // and the output matrix takes a back to d.
        b.bind_layer(k.q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {d, a});
        b.bind_layer(k.k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {d, a});
        b.bind_layer(k.v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {d, a});
        b.bind_layer(k.out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {a, d});
        b.bind_layer(k.ffn_norm_w, "enc.blocks.%d.norm_ffn.weight", i, k_f32, {d});
        b.bind_layer(k.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, k_matrix, {d, ffn});
        b.bind_layer(k.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, k_f32, {ffn});
        b.bind_layer(k.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, k_matrix, {ffn, d});
        b.bind_layer(k.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, k_f32, {d});
    }
    return b.ok();
}

namespace {

// GELU(fc1 x + b1), the bias added as the GELU reads each value.
ggml_tensor *ffn_hidden(ggml_context *ctx, ggml_tensor *x, const EncoderBlock &b) {
    return ops::bias_gelu_erf(ctx, ops::mul_mat_acc32(ctx, b.fc1_w, x), b.fc1_b, 0, ops::on_host(b.fc1_w));
}

} // namespace

ggml_tensor *ffn_gelu(ggml_context *ctx, ggml_tensor *x, const EncoderBlock &b) {
    return ops::linear(ctx, ffn_hidden(ctx, x, b), b.fc2_w, b.fc2_b);
}

ggml_tensor *ffn_gelu_added(ggml_context *ctx, ggml_tensor *residual, ggml_tensor *x, const EncoderBlock &b) {
    ggml_tensor *h = ffn_hidden(ctx, x, b);
    // A null result means that the combined operation was not built; the sum is then made from an
    // ordinary linear layer and an add node, reusing the same h.
    ggml_tensor *sum = ops::mul_mat_sgemm_add_rows(ctx, residual, 0, b.fc2_w, h, b.fc2_b, ops::on_host(b.fc2_w));
    return sum != nullptr ? sum : ggml_add(ctx, residual, ops::linear(ctx, h, b.fc2_w, b.fc2_b));
}

} // namespace moonshine_decoder
} // namespace velora
