// The granite_speech_nar graphs, each built for one utterance: the encoder with its CTC and pooled
// BPE heads, the windowed cross-attention projector and the decoder's single non-causal pass. Every
// result refers to tensors of a compute context the caller owns; a refused build leaves `graph` NULL
// after an ERROR line.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_nar/catalog.h"
#include "arch/granite_nar/hparams.h"
#include "common/audio/mel.h"
#include "common/granite_conformer/encoder.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace granite_nar {

// BPE windows and decoder positions whose arg-max one id tensor holds: n rows make max(1, n / 64)
// spans of equal size (to one row), each of 64 rows or more when n is (the sgemm operation takes
// them all), so that one span's logits and not all of them sit in the compute buffer.
constexpr int32_t k_argmax_chunk = 64;
struct RowSpan {
    int32_t first = 0;
    int32_t n = 0;
};
std::vector<RowSpan> argmax_spans(int32_t n);

// T rows of two stacked mel frames (the odd last frame dropped): 1, 4 or the front end's status.
velora_status compute_mel_encoder_input(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                                        std::vector<float> &out, int32_t &T);

// Rows of the relative-position table for the key offsets of a block: entry k is M + C - 1 - k.
std::vector<int32_t> precompute_pos_rows(int32_t C, int32_t max_pos_emb);
// C x C zeros; with 0 < r < C every row hides the columns r .. C - 1.
std::vector<float> precompute_last_block_mask(int32_t C, int32_t r);

// The block numbers the layer indices name: k >= 1 block k - 1, 0 block 0, k < 0 block n_layers + k.
std::vector<int32_t> capture_blocks(const std::vector<int32_t> &layer_indices, int32_t n_layers);

struct GraniteNarEncoderGraph {
    granite_conformer::EncoderGraph in; // mel_in, pos_rows, block_mask, zero_pad, n_blocks, last_len
    ggml_tensor *cat_out = nullptr;     // "enc.cat_out" [H x layer indices, T]
    ggml_tensor *ctc_logits = nullptr;  // "enc.ctc_logits" [output_dim, T]
    ggml_tensor *blank_probs = nullptr; // "enc.mid_blank_probs" [T]
    std::vector<ggml_tensor *> bpe_ids; // I32, one per chunk of at most 256 windows
    ggml_tensor *window_mass = nullptr; // "enc.bpe_window_mass" [1, W_n]
    int32_t n_windows = 0;              // W_n
    ggml_cgraph *graph = nullptr;
    std::vector<ggml_tensor *> dumps; // named, marked for dumping
};

GraniteNarEncoderGraph build_encoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                           int32_t T, bool flash);

// Uploads the stacked rows, the position rows, the block masks and the zero padding.
void upload_encoder_inputs(const GraniteNarEncoderGraph &g, const GraniteNarHParams &hp,
                           const std::vector<float> &features);

struct GraniteNarProjectorGraph {
    ggml_tensor *enc_in = nullptr;      // "proj.enc_in" F32 [E x L, T]
    ggml_tensor *t_pad_zero = nullptr;  // "proj.t_pad_zero" F32 [N, pad], NULL when none
    ggml_tensor *out = nullptr;         // "proj.out" [llm_dim, n_windows x Q]
    ggml_tensor *qformer_out = nullptr; // "proj.qformer.out" [N, Q, n_windows]
    ggml_cgraph *graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_tokens = 0;
    int32_t pad = 0;
};

GraniteNarProjectorGraph build_projector_graph(ggml_context *ctx, const GraniteNarWeights &w,
                                               const GraniteNarHParams &hp, int32_t T);

struct GraniteNarForwardGraph {
    ggml_tensor *audio_in = nullptr;    // "dec.audio_in" F32 [D, A]
    ggml_tensor *text_ids = nullptr;    // "dec.text_ids" I32 [Tt]
    ggml_tensor *positions = nullptr;   // "dec.positions" I32 [A + Tt]
    ggml_tensor *text_logits = nullptr; // "dec.text_logits" [vocab, Tt], with want_logits only
    std::vector<ggml_tensor *> ids;     // I32, one per chunk of at most 256 text positions
    ggml_tensor *flat_embeds = nullptr; // "dec.flat_embeds" [D, A + Tt]
    ggml_cgraph *graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_text = 0;
    int32_t n_positions = 0;
};

GraniteNarForwardGraph build_forward_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                           int32_t A, int32_t Tt, bool flash, bool want_logits);

} // namespace granite_nar
} // namespace velora
