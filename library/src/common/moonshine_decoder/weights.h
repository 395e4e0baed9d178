// The moonshine decoder's weights and geometry: pre-norm blocks of rotary self-attention,
// cross-attention and a gated feed-forward, a final norm and an output head. Moonshine ties the head
// to the token embedding; moonshine_streaming has a head of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace velora {
namespace moonshine_decoder {

struct DecoderBlock {
    ggml_tensor *self_norm_w = nullptr;
    ggml_tensor *self_q_w = nullptr;
    ggml_tensor *self_k_w = nullptr;
    ggml_tensor *self_v_w = nullptr;
    ggml_tensor *self_out_w = nullptr;
    ggml_tensor *cross_norm_w = nullptr;
    ggml_tensor *cross_q_w = nullptr;
    ggml_tensor *cross_k_w = nullptr;
    ggml_tensor *cross_v_w = nullptr;
    ggml_tensor *cross_out_w = nullptr;
    ggml_tensor *ffn_norm_w = nullptr;
    ggml_tensor *fc1_w = nullptr; // value half first, gate half second
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

// The family's decoder tensors, by handle: `blocks` points into the family's weight record.
struct DecoderWeights {
    ggml_tensor *token_embd = nullptr;
    ggml_tensor *final_norm_w = nullptr;
    ggml_tensor *head = nullptr; // the output projection; NULL: the token embedding (tied)
    const std::vector<DecoderBlock> *blocks = nullptr;
};

// Head width, its padded width and the number of rotated dimensions of every attention.
struct HeadGeometry {
    int32_t head_dim = 0;
    int32_t padded = 0;
    int32_t rotary = 0;
};

// head_dim = d_model / heads; padded to a multiple of pad_multiple when it is at least 1; rotary
// = head_dim x rotary_factor rounded down to an even count.
HeadGeometry head_geometry(int32_t d_model, int32_t n_heads, int32_t pad_multiple, float rotary_factor);

struct DecoderConfig {
    const char *family = "moonshine"; // opens the builders' log lines
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t pad_head_dim_to_multiple_of = 0;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
};

// The weights are bound for the configuration's layer count.
bool decoder_bound(const DecoderWeights &w, const DecoderConfig &c);

// The tensor the head multiplies with: `head`, or the token embedding when it is tied.
ggml_tensor *head_weight(const DecoderWeights &w);

} // namespace moonshine_decoder
} // namespace velora
