// Silero VAD hyper-parameters: the frame and STFT geometry, the four encoder layers and the LSTM
// width, read from the "stt.frontend.", "stt.vad." and "stt.silero_vad." keys, and the sizes derived
// from them.
#pragma once

#include <cstdint>

#include "velora.h"

struct gguf_context;

namespace velora {
namespace silero_vad {

constexpr int k_encoder_layers = 4;

// Largest derived dense encoder matrix accepted, in elements (256 MiB of F32). The standard model's
// largest is 544 x 512; a file whose geometry asks for more is refused at load.
constexpr int64_t k_max_dense_elements = int64_t{1} << 26;

struct HParams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    int32_t encoder_channels[k_encoder_layers + 1] = {0, 0, 0, 0, 0};
    int32_t encoder_strides[k_encoder_layers] = {0, 0, 0, 0};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_bins = 0;
    int32_t n_bins_padded = 0;
    int32_t window_samples = 0;
    int32_t padded_samples = 0;
    int32_t stft_frames = 0;
    int32_t encoder_steps[k_encoder_layers] = {0, 0, 0, 0};

    // Input channels of layer n's dense matrix: the padded bins for layer 0.
    int64_t dense_in_channels(int n) const { return n == 0 ? n_bins_padded : encoder_channels[n]; }
    // Time steps at the input of layer n.
    int64_t steps_in(int n) const { return n == 0 ? stft_frames : encoder_steps[n - 1]; }
    // Columns (inputs) and rows (outputs) of layer n's dense matrix.
    int64_t dense_cols(int n) const { return dense_in_channels(n) * steps_in(n); }
    int64_t dense_rows(int n) const { return int64_t{encoder_channels[n + 1]} * encoder_steps[n]; }
};

// Reads and validates every key and computes the derived fields: VELORA_OK, or
// VELORA_ERR_GGUF_LOAD after an error line.
velora_status read_hparams(const gguf_context *ctx, HParams &hp);

// An int32 array of exactly `count` entries: VELORA_OK, or VELORA_ERR_GGUF_LOAD after an error line.
velora_status read_i32_array(const gguf_context *ctx, const char *key, int32_t *out, size_t count);

// The fixed geometry of the standard 16 kHz model (the legacy layout's only one), derived fields set.
void set_standard_geometry(HParams &hp);

} // namespace silero_vad
} // namespace velora
