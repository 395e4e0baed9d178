// The FastConformer encoder as one ggml graph and its attention geometry; the host rules that fill
// its inputs are encoder_inputs.h's.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/fastconformer/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/nn/conformer_stem.h"
#include "ggml.h"

namespace velora {
namespace fastconformer {

// How a sequence of T encoder frames attends under the checkpoint's context style.
struct AttentionGeometry {
    bool window_covers_all = false; // the local window already spans the whole sequence
    bool dense_mask = false;        // an explicit [T, T] mask (chunked styles)
    bool window_positions = false;  // position table of the window (L + R + 1) instead of 2T - 1
    int block = 0;                  // blocked attention: block length, left context and key span;
    int left = 0;                   // all 0 when attention is not blocked
    int span = 0;
    int n_pos = 0;                     // rows of the relative-position table
    int centre = 0;                    // relative position of row 0
    int att_left = -1, att_right = -1; // window handed to the blocks
    bool blocked() const { return block > 0; }
};

// Attention of one buffered-stream window: left, chunk and right context and the window's length,
// in encoder frames. The window is attended under a dense chunked_limited_with_rc mask.
struct BufferedStreamMaskOverride {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t window_frames = 0;
};

// `buffered_window`: the geometry of a chunked_limited_with_rc window with its own dense mask.
AttentionGeometry attention_geometry(const EncoderHParams &hp, int T, bool buffered_window = false);

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *pos_emb = nullptr;
    ggml_tensor *attn_mask = nullptr;
    int32_t block_size = 0;
    int32_t block_left = 0;
    int32_t block_span = 0;
    bool window_covers_all = false;
    ggml_tensor *conv_pad_mask = nullptr;
    ggml_tensor *attn_pad_mask = nullptr;
    ggml_tensor *prompt_one_hot = nullptr;
    conformer::PreEncodeValidMasks valid_masks;
    bool has_valid_masks = false;
    ggml_tensor *spk_mask = nullptr;
    ggml_tensor *bg_mask = nullptr;
    ggml_tensor *keep_idx = nullptr;
    ggml_tensor *output = nullptr;
    ggml_tensor *pre_encode_out = nullptr;
    std::array<ggml_tensor *, 5> block0_taps{}; // after FF1, attention, conv module, FF2; block output
    ggml_tensor *mid_block_out = nullptr;
    ggml_tensor *last_block_out = nullptr;
    int32_t mid_block_index = -1;
    int32_t last_block_index = -1;
    ggml_tensor *final_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor *prompted_out = nullptr;
    std::vector<std::pair<std::string, ggml_tensor *>> subblock_taps;
    ggml_cgraph *graph = nullptr;
    AttentionGeometry geometry;
    int32_t n_frames = 0; // T, the length after the pre-encoder
};

// Builds the encoder over n_mel_frames log-mel frames. attention_type: F32, F16 or GGML_TYPE_COUNT
// (the block's own choice). A refused build logs and returns NULL handles. With a mask override a
// chunked_limited_with_rc model gets a dense [T, T] mask input that the caller fills, and a window
// shorter than T frames a convolution pad mask "conv.pad_mask.in" of T values (1 on the window's
// frames, 0 after) that the caller fills.
EncoderBuild build_encoder_graph(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, int n_mel_frames,
                                 ggml_type attention_type, const char *backend_name, int n_batch, bool length_masking,
                                 bool speaker_supervision, int n_keep,
                                 const BufferedStreamMaskOverride *mask_override = nullptr);

// W3 ReLU(W0 (x spk) + b0) + b3 (and the background kernel) added to x for every layer-0 kernel.
ggml_tensor *apply_spk_kernel_injection(ggml_context *ctx, ggml_tensor *x, const std::vector<SpkKernel> &k,
                                        bool enabled, ggml_tensor *spk_mask, ggml_tensor *bg_mask);

} // namespace fastconformer
} // namespace velora
