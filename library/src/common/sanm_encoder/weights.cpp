/*
 * Resolves the encoder's tensors by name into the views the graph code reads. bind_block handles
 * one block and is shared by load_block, which makes its own binder, and bind_encoder, which runs
 * it over both stacks on the caller's binder. Single bind calls are not checked here, so success
 * is read from ok() once at the end.
 */
#include "common/sanm_encoder/weights.h"

#include <cstdio>
#include <string>

namespace velora {
namespace sanm_encoder {

using catalog::k_conv;
using catalog::k_f32;
using catalog::k_matrix;

void bind_block(catalog::Binder &b, const char *prefix, int64_t d_in, int64_t d_model, int64_t d_ff,
                int64_t kernel_size, sanm::SanmBlockView &v) {
    const std::string p = prefix;
    // The string this returns lives until the end of the full bind call, which keeps its c_str()
    // valid.
    auto name = [&](const char *tail) { return p + tail; };
    b.bind(v.norm_attn_w, name(".norm_attn.weight").c_str(), k_f32, {d_in});
    b.bind(v.norm_attn_b, name(".norm_attn.bias").c_str(), k_f32, {d_in});
    // One matrix yields query, key and value together, hence 3 * d_model. Only this and the norm
    // before it see d_in: 560 inputs at width 512 make it [560, 1536], while the later blocks pass
    // d_in = d_model.
    b.bind(v.qkv_w, name(".attn.qkv.weight").c_str(), k_matrix, {d_in, 3 * d_model});
    b.bind(v.qkv_b, name(".attn.qkv.bias").c_str(), k_f32, {3 * d_model});
    b.bind(v.out_w, name(".attn.out.weight").c_str(), k_matrix, {d_model, d_model});
    b.bind(v.out_b, name(".attn.out.bias").c_str(), k_f32, {d_model});
    b.bind(v.fsmn_w, name(".attn.fsmn.weight").c_str(), k_conv, {kernel_size, 1, d_model});
    b.bind(v.norm_ffn_w, name(".norm_ffn.weight").c_str(), k_f32, {d_model});
    b.bind(v.norm_ffn_b, name(".norm_ffn.bias").c_str(), k_f32, {d_model});
    b.bind(v.fc1_w, name(".ffn.fc1.weight").c_str(), k_matrix, {d_model, d_ff});
    b.bind(v.fc1_b, name(".ffn.fc1.bias").c_str(), k_f32, {d_ff});
    b.bind(v.fc2_w, name(".ffn.fc2.weight").c_str(), k_matrix, {d_ff, d_model});
    b.bind(v.fc2_b, name(".ffn.fc2.bias").c_str(), k_f32, {d_model});
}

velora_status load_block(ggml_context *ctx, const char *family, const char *prefix, int64_t d_in, int64_t d_model,
                         int64_t d_ff, int64_t kernel_size, sanm::SanmBlockView &block) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    catalog::Binder b(ctx, family);
    bind_block(b, prefix, d_in, d_model, d_ff, kernel_size, block);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

bool bind_encoder(catalog::Binder &b, ggml_context *ctx, const char *family, const EncoderHParams &hp,
                  EncoderWeights &w) {
    const int64_t d = hp.d_model, ff = hp.d_ff, k = hp.kernel_size;
    // Runs before the vectors are sized, so a huge count from the file cannot drive a huge
    // allocation.
    if (!catalog::layers_fit(ctx, family, "encoder.n_blocks", hp.n_blocks, k_block_tensors) ||
        !catalog::layers_fit(ctx, family, "encoder.tp_blocks", hp.tp_blocks, k_block_tensors))
        return false;
    bind_block(b, "enc.encoders0.0", hp.d_input, d, ff, k, w.first);
    char prefix[64];
    // The projection block is already bound as w.first, so n_blocks = 50 leaves 49 here, indices 0
    // to 48. The count must be at least 1 for the subtraction to stay non-negative; check_encoder
    // demands 2.
    w.blocks.assign(static_cast<size_t>(hp.n_blocks - 1), {});
    for (int32_t i = 0; i + 1 < hp.n_blocks; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.encoders.%d", i);
        bind_block(b, prefix, d, d, ff, k, w.blocks[static_cast<size_t>(i)]);
    }
    b.bind(w.after_norm_w, "enc.after_norm.weight", k_f32, {d});
    b.bind(w.after_norm_b, "enc.after_norm.bias", k_f32, {d});
    w.tp_blocks.assign(static_cast<size_t>(hp.tp_blocks), {});
    for (int32_t i = 0; i < hp.tp_blocks; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.tp_encoders.%d", i);
        bind_block(b, prefix, d, d, ff, k, w.tp_blocks[static_cast<size_t>(i)]);
    }
    b.bind(w.tp_norm_w, "enc.tp_norm.weight", k_f32, {d});
    b.bind(w.tp_norm_b, "enc.tp_norm.bias", k_f32, {d});
    return b.ok();
}

} // namespace sanm_encoder
} // namespace velora
