// The granite5_ctc encoder graph: the input projection, conformer blocks with block-local Shaw
// attention, frame-rate halving inside the convolution module of the subsampling blocks, CTC
// self-conditioning after block self_cond_layer and the final CTC projection. One utterance or a
// zero-padded batch with per-item lengths.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite5_ctc/catalog.h"
#include "arch/granite5_ctc/hparams.h"
#include "ggml.h"

namespace velora {
namespace granite5_ctc {

// The attention inputs of one frame rate met along the stack.
struct AttnStage {
    int32_t T_s = 0;
    int32_t n_blocks = 0;
    ggml_tensor *pad_mask = nullptr;   // "enc.pad_mask.<i>" F32 [C, C, n_blocks x B]
    ggml_tensor *zero_pad = nullptr;   // "enc.zero_pad.<i>" F32 [H, n_blocks x C - T_s, 1]; NULL when none
    ggml_tensor *frame_mask = nullptr; // "enc.frame_mask.<i>" F32 [1, T_s, B]; only for uneven lengths
};

struct EncoderBuild {
    ggml_tensor *input = nullptr;    // "mel.in" F32 [input_dim, T_enc, B]
    ggml_tensor *pos_rows = nullptr; // "enc.pos_rows" I32 [2C - 1]
    std::vector<AttnStage> stages;
    std::vector<int32_t> block_stage; // stage index of every block
    ggml_tensor *enc_out = nullptr;   // "enc.out" [H, T_out, B]
    ggml_tensor *logits = nullptr;    // "enc.ctc_logits" [V, T_out, B]
    ggml_cgraph *graph = nullptr;     // NULL when the build was refused
    int32_t T_out = 0;
    int32_t B = 0;
    std::vector<int32_t> out_lengths; // valid frames of every item after all subsampling
    std::vector<std::pair<std::string, ggml_tensor *>> taps;

    EncoderBuild() = default;
    EncoderBuild(EncoderBuild &&) = default;
    EncoderBuild &operator=(EncoderBuild &&) = default;
    EncoderBuild(const EncoderBuild &) = delete;
    EncoderBuild &operator=(const EncoderBuild &) = delete;
};

// Additive block masks: items x ceil(T_s / C) blocks of C query rows by C key columns, -1e30 in the
// key columns at or beyond the item's valid length (T_s without lengths, else min(T_s, length)).
std::vector<float> precompute_pad_mask(int32_t C, int32_t T_s, const std::vector<int32_t> &lengths);

// items x T_s values: 1 below the item's valid length, 0 from it on (one item of ones without lengths).
std::vector<float> precompute_frame_mask(int32_t T_s, const std::vector<int32_t> &lengths);

// The graph over T_enc input rows per item; `lengths` empty for one utterance, else one encoder-frame
// count per item. graph NULL after an ERROR line (audio collapsing at a subsampling block, a missing
// padding input, no room for the graph).
EncoderBuild build_encoder_graph(ggml_context *ctx, const Granite5CtcWeights &w, const Granite5CtcHParams &hp,
                                 int32_t T_enc, const std::vector<int32_t> &lengths);

} // namespace granite5_ctc
} // namespace velora
