// Host rules of the FastConformer encoder's inputs: the relative-position table, the attention
// masks and the length masks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/fastconformer/encoder_graph.h"
#include "common/fastconformer/hparams.h"

namespace velora {
namespace fastconformer {

// Sinusoidal relative positions: row i holds position centre - i; element 2k sin, 2k + 1 cos.
void fill_pos_table(std::vector<float> &table, std::vector<float> &inv_freq, int d_model, int n_pos, int centre);

// Window masks (0 where a query may attend, -inf elsewhere); a padded query keeps only column 0.
void compute_chunked_limited_window_mask(float *mask, int valid_len, int seq_len, int chunk, int left_chunks);
void compute_local_window_mask(float *mask, int valid_len, int seq_len, int block, int left, int right);
void compute_chunked_limited_with_rc_mask(float *mask, int seq_len, int left, int chunk, int right, int valid_len);
// Dense [T, T] chunk mask of the chunked styles.
void compute_dense_chunk_mask(float *mask, int T, int left, int right);

// The attention mask of a build as host values (all -inf first), by the build's geometry.
std::vector<float> attention_mask_values(const EncoderBuild &b, const EncoderHParams &hp);

// Lengths after the mel frames and the three stride-2 stages: {L0, L1, L2, L3}.
std::array<int32_t, 4> pre_encode_stage_lengths(const EncoderHParams &hp, int n_samples, int n_mel_frames);

// Fills the length masks of a batch (absent tensors skipped); out receives each item's valid length.
void fill_length_masks(const EncoderBuild &b, const std::vector<std::array<int32_t, 4>> &stages,
                       const std::vector<int32_t> &mel_lens, int T_enc, std::vector<int32_t> &out);

} // namespace fastconformer
} // namespace velora
