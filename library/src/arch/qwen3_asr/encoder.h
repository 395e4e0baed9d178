// The qwen3_asr audio encoder: log-mel features cut into chunks of 2 x n_window frames, each chunk
// subsampled by three stride-2 convolutions (8 mel frames per audio token), then a transformer over
// the tokens of all chunks together and a two-layer projector to one audio embedding per token.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/catalog.h"
#include "arch/qwen3_asr/hparams.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace qwen3_asr {

class QwenAsrSession;
class QwenAsrModel;

struct EncoderTiming {
    int32_t mel_frames = 0;
    int32_t chunk_frames = 0;
    int32_t chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t tokens_per_chunk = 0;
    int32_t last_chunk_tokens = 0;
    int32_t padded_tokens = 0;
    int32_t valid_tokens = 0;
    int32_t whole_input_tokens = 0; // informational
};

// Length after three convolutions of kernel 3, stride 2, padding 1.
int32_t aftercnn_len(int32_t n);

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams &hp);

// One block of num_mels x chunk frames per chunk (row m holds the chunk's frames of band m), zero past
// the input's end. `mel` is mel-major with a row stride of n_frames.
void pack_mel_chunks(const float *mel, int32_t num_mels, int32_t n_frames, const EncoderTiming &t,
                     std::vector<float> &out);

// positions x channels, row-major: sin of position x exp(-k ln(timescale) / (channels/2 - 1)) in the
// first half, the cosine in the second; zeros for an odd or non-positive width.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t positions, double max_timescale);

struct SubsampleGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr; // "enc.mel_in" F32 [2 n_window, num_mel_bins, 1, chunks]
    ggml_tensor *out = nullptr;    // "enc.subsample.pass" F32 [d_model, tokens per chunk, chunks]
};

SubsampleGraph build_subsample_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                     int32_t n_chunks);

struct EncoderGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *sub_in = nullptr; // "enc.subsample.out" F32 [d_model, T, K] (K = chunks x batch)
    ggml_tensor *pos_in = nullptr; // "enc.pos_emb.in" F32 [d_model, T]
    ggml_tensor *mask = nullptr;   // batched only: "enc.attn_mask.in" [T', T', 1, batch]
    ggml_tensor *out = nullptr;    // "enc.proj.out" [output_dim, V] or [output_dim, T', batch]
    ggml_tensor *pos_add = nullptr;
    ggml_tensor *block_first = nullptr;
    ggml_tensor *block_last = nullptr;
    ggml_tensor *ln_post = nullptr;
    EncoderTiming timing;
    int32_t batch = 1;
    int32_t chunks_max = 0;
    int32_t seq_len = 0; // T' = chunks_max x tokens per chunk (batched)
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 const EncoderTiming &t, bool flash);
// Padding tokens stay in each sequence; the key mask hides them.
EncoderGraph build_encoder_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                         int32_t chunks_max, int32_t batch, bool flash);

// Pre-norm transformer layer over x [D, T] or [D, T, B]; mask NULL or a key mask per batch entry.
// Its intermediate tensors are named "enc.<layer>.*".
ggml_tensor *build_enc_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const QwenAsrEncBlock &b,
                             int32_t d_model, int32_t n_heads, bool flash, int layer = 0);

// Subsamples n_chunks packed chunks in groups of up to 512 on the session's scheduler: 0, 4, 7 or 8.
velora_status run_subsample(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<float> &packed,
                            int32_t n_chunks, std::vector<float> &out);

} // namespace qwen3_asr
} // namespace velora
