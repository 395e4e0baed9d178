/*
 * Fills a TransformerBlock by passing the binder each field with its tensor name, accepted type
 * and expected shape, all names sharing one formatted block prefix.
 */
#include "common/nn/transformer_block.h"

#include <cstdio>
#include <string>

namespace velora {

void bind_transformer_block(catalog::Binder &b, const char *format, int index, int64_t width, int64_t ffn,
                            TransformerBlock &k) {
    using catalog::k_f32;
    using catalog::k_matrix;
    // Room for 63 characters and the terminator; snprintf cuts a longer prefix instead of
    // overrunning.
    char prefix[64];
    // The format must consume exactly one int: "enc.blocks.%d" with index 3 gives "enc.blocks.3",
    // hence "enc.blocks.3.norm_attn.weight" below.
    std::snprintf(prefix, sizeof prefix, format, index);
    const std::string p = prefix;
    const int64_t D = width, F = ffn;
    b.bind(k.norm_attn_w, (p + ".norm_attn.weight").c_str(), k_f32, {D});
    b.bind(k.norm_attn_b, (p + ".norm_attn.bias").c_str(), k_f32, {D});
    b.bind(k.q_w, (p + ".attn.q.weight").c_str(), k_matrix, {D, D});
    b.bind(k.q_b, (p + ".attn.q.bias").c_str(), k_f32, {D});
    b.bind(k.k_w, (p + ".attn.k.weight").c_str(), k_matrix, {D, D});
    b.bind(k.k_b, (p + ".attn.k.bias").c_str(), k_f32, {D});
    b.bind(k.v_w, (p + ".attn.v.weight").c_str(), k_matrix, {D, D});
    b.bind(k.v_b, (p + ".attn.v.bias").c_str(), k_f32, {D});
    b.bind(k.out_w, (p + ".attn.out.weight").c_str(), k_matrix, {D, D});
    b.bind(k.out_b, (p + ".attn.out.bias").c_str(), k_f32, {D});
    b.bind(k.norm_ffn_w, (p + ".norm_ffn.weight").c_str(), k_f32, {D});
    b.bind(k.norm_ffn_b, (p + ".norm_ffn.bias").c_str(), k_f32, {D});
    // Shapes put the input width first, so fc1 widens D to F and has F biases, and fc2 returns to
    // D.
    b.bind(k.fc1_w, (p + ".ffn.fc1.weight").c_str(), k_matrix, {D, F});
    b.bind(k.fc1_b, (p + ".ffn.fc1.bias").c_str(), k_f32, {F});
    b.bind(k.fc2_w, (p + ".ffn.fc2.weight").c_str(), k_matrix, {F, D});
    b.bind(k.fc2_b, (p + ".ffn.fc2.bias").c_str(), k_f32, {D});
}

} // namespace velora
