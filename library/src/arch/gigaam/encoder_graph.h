// The gigaam encoder graphs: log-mel features to encoder frames, through the conformer (two stride-2
// convolutions and rotary macaron blocks) or the zapformer (a causal convolutional front end and
// gated-attention stages), and the rotary tables the zapformer takes as input.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/catalog.h"
#include "arch/gigaam/hparams.h"
#include "ggml.h"

namespace velora {
namespace gigaam {

constexpr int k_encoder_graph_nodes = 8192;

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;        // "mel.in" [n_mel, num_mels, B]
    ggml_tensor *expand = nullptr;        // the tensor the graph is expanded from
    ggml_tensor *attn_pad_mask = nullptr; // [T, 1, 1, B], padded batches only
    ggml_tensor *conv_pad_mask = nullptr; // [T, 1, B, 1], padded batches only
    ggml_tensor *mask_s1 = nullptr;       // [(n_mel - 1) / 2 + 1, 1, B], padded batches only
    ggml_tensor *mask_s2 = nullptr;       // [(n_mel - 1) / 4 + 1, 1, B], padded batches only
    ggml_tensor *zap_valid_mask = nullptr;
    ggml_tensor *zap_attn_mask = nullptr;
    ggml_tensor *zap_language_slot = nullptr;
    int32_t real_frames = 0; // zapformer: frames after the front end
    ggml_tensor *zap_rope = nullptr;
    ggml_tensor *subsample_out = nullptr;
    ggml_tensor *positions = nullptr; // "enc.positions" [T], I32
    ggml_tensor *block0_out = nullptr;
    ggml_tensor *mid_block_out = nullptr;
    ggml_tensor *last_block_out = nullptr;
    ggml_tensor *enc_out = nullptr; // debug copy, frames-major
    ggml_tensor *encoded = nullptr; // "rnnt.encoded" [d_model, T, B]
    int32_t mid_block_index = -1;
    int32_t last_block_index = -1;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor *block0_after_attn = nullptr;
    ggml_tensor *block0_after_conv = nullptr;
    std::vector<ggml_tensor *> stage_outs;
    ggml_cgraph *graph = nullptr;

    bool usable() const { return mel_in != nullptr && expand != nullptr && graph != nullptr; }
};

// The encoder graph for n_mel frames of a batch of `batch` items (padded: the items differ in length
// and get masks). Returns an empty build after a logged refusal.
EncoderBuild build_encoder_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int n_mel,
                                 const char *backend_name, int batch, bool padded);

// Encoder frames of n_mel mel frames: (n_mel - 1) / 4 + 1.
inline int encoder_frames(int n_mel) { return (n_mel - 1) / 4 + 1; }

// Whether the backend's fused attention may be used (the backend is not the CPU).
bool flash_allowed(const char *backend_name);

// The zapformer's rotation matrices for `positions` positions of width qdim (row-major qdim x qdim
// each, F16-rounded sines and cosines).
std::vector<float> zapformer_rope_tables(const GigaamHParams &hp, int64_t positions);

// Uploads the rotation tables when the build has "zap.rope"; otherwise does nothing.
void fill_zapformer_rope_tables(const EncoderBuild &b, const GigaamHParams &hp);

namespace detail {
// Names x "rnnt.encoded" (and its frames-major copy "enc.out" while dumping) and builds the graph.
void finish_encoder_graph(ggml_context *ctx, EncoderBuild &b, ggml_tensor *x);
EncoderBuild build_conformer(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int n_mel,
                             const char *backend_name, int batch, bool padded);
EncoderBuild build_zapformer(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int n_mel,
                             const char *backend_name, int batch);
} // namespace detail

} // namespace gigaam
} // namespace velora
