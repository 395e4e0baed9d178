// The medasr encoder graph: log-mel frames through two stride-2 convolutions between dense layers,
// conformer blocks with rotary attention and weighted residuals, the output norm and the CTC
// projection. The batched run adds key-padding and frame masks.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/medasr/catalog.h"
#include "arch/medasr/hparams.h"
#include "ggml.h"

namespace velora {
namespace medasr {

constexpr int k_encoder_graph_nodes = 8192;

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;        // "mel.in" [M, T, 1, B], frame-major
    ggml_tensor *positions = nullptr;     // "enc.positions" [T_enc], I32
    ggml_tensor *attn_pad_mask = nullptr; // "enc.attn_pad_mask" [T_enc, 1, 1, B], padded batches
    ggml_tensor *conv_pad_mask = nullptr; // "enc.conv_pad_mask" [T_enc, 1, B, 1], padded batches
    ggml_tensor *subsampling_out = nullptr;
    ggml_tensor *block0_sums[4] = {nullptr, nullptr, nullptr, nullptr}; // after FF1, attention, conv, FF2
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor *out_norm = nullptr;   // "enc.out_norm.out" [h, T_enc, B]
    ggml_tensor *logits_raw = nullptr; // "enc.ctc_logits.raw" [V, T_enc, B]
    ggml_tensor *logits = nullptr;     // "enc.ctc_logits" [T_enc, V, B]
    ggml_cgraph *graph = nullptr;

    bool usable() const { return mel_in != nullptr && graph != nullptr && logits_raw != nullptr; }
};

// The names of block 0's four sums, in EncoderBuild::block0_sums order.
extern const char *const k_block0_sum_names[4];

// The graph for n_mel_frames frames of `batch` items (masks: the items differ in length). An empty
// build after a logged refusal.
EncoderBuild build_encoder_graph(ggml_context *ctx, const MedAsrWeights &w, const MedAsrHParams &hp, int n_mel_frames,
                                 const char *backend_name, int batch, bool padding_masks);

} // namespace medasr
} // namespace velora
