// The cohere_v2 encoder graph: the convolution stem, rotary conformer blocks, the projection to the
// decoder's width and, on request, the CTC and word-boundary heads; its input filler and the rotary
// tables the decoder shares.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/catalog.h"
#include "arch/cohere_v2/hparams.h"
#include "ggml.h"

namespace velora {
namespace cohere_v2 {

struct EncoderConfig {
    int32_t n_mel_frames = 0;
    int32_t n_valid_mel_frames = 0;
    bool with_heads = false;
    int32_t dump_level = 0; // 0 none, 1 decoder only, 2 light, 3 full
    bool long_form_piece = false;
    bool pointwise_matmul = false; // stem 1x1 convolutions as one product
    bool boundary_taps = false;    // boundary convolutions as per-tap products, group norm by sums
    bool depthwise_direct = false; // stem depthwise convolutions by the direct operation
};

using DumpList = std::vector<std::pair<std::string, ggml_tensor *>>;

struct EncoderGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr; // [T, M]
    ggml_tensor *rope_cos = nullptr, *rope_sin = nullptr;
    ggml_tensor *attn_mask = nullptr, *conv_mask = nullptr;
    std::vector<ggml_tensor *> sub_masks; // 2n entries, NULL where a stage output holds no padding
    std::vector<int32_t> sub_mask_valid;
    ggml_tensor *out = nullptr; // [D, Te]
    ggml_tensor *ctc_logits = nullptr;
    ggml_tensor *boundary_logits = nullptr;
    int32_t n_frames = 0;
    int32_t n_valid = 0;
    DumpList dumps;
};

// Output length of one stem stage over x frames (floor division, towards minus infinity).
int64_t stem_stage_length(int64_t x, int64_t kernel, int64_t stride);

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const EncoderConfig &cfg);

// Writes every input but mel_in; with the lists given they receive the rotary tables.
void fill_encoder_inputs(const EncoderGraph &g, const HParams &hp, std::vector<float> *cos_out = nullptr,
                         std::vector<float> *sin_out = nullptr);

// Rotary tables of `count` positions from `first`, `dim` values a row (the half repeated).
void rope_tables(float base, int dim, int first, int count, std::vector<float> &cos_out, std::vector<float> &sin_out);

// Dilated 1-D convolution as one product per tap: kernel [taps, in, out], input [in, T] -> [out, T].
ggml_tensor *conv1d_taps(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int padding, int dilation);

// x rotated by the tables (rotate-half layout): x [hd, heads, T], tables broadcasting as [hd, 1, T].
ggml_tensor *rope_rotate_half(ggml_context *ctx, ggml_tensor *x, ggml_tensor *cos, ggml_tensor *sin);

} // namespace cohere_v2
} // namespace velora
