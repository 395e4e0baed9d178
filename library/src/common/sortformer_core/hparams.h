// Sortformer hyper-parameters as read from the "stt.sortformer." and "stt.frontend." metadata keys:
// the speaker slots and frame hop, the FastConformer encoder geometry, the post-norm transformer
// head, the log-mel front end and the model's streaming defaults.
#pragma once

#include <cstdint>
#include <string>

#include "common/audio/frontend_keys.h"
#include "common/audio/mel.h"
#include "common/fastconformer/hparams.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace sortformer {

// Largest streaming window, in encoder frames, of the model's defaults and the overrides: far beyond
// any recording the helper hands over, it keeps every frame count of the chunk loop inside 32 bits.
constexpr int32_t k_max_stream_frames = 1000000;

struct SortformerHParams {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0; // samples per output frame
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0; // stored only
    int32_t pos_emb_max_len = 0;
    std::string conv_norm_type; // "batch_norm" only: batch norm is always folded
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation; // "relu" only: the feed-forward is always ReLU
    bool pre_ln = false;
    // "stt.frontend." geometry, window, normalisation, dither and pre-emphasis; the window name and the
    // dither are checked only: the front end always uses a symmetric Hann window and never dithers.
    FrontendHParams frontend;
    int32_t chunk_len = 0; // streaming defaults of the model, encoder frames
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_update_period = 0;

    // Milliseconds per output frame.
    double frame_ms() const { return frontend.sample_rate > 0 ? frame_hop * 1000.0 / frontend.sample_rate : 0.0; }
};

// Reads and validates the record: VELORA_ERR_INVALID_ARGUMENT for a NULL context,
// VELORA_ERR_GGUF_LOAD after one error line, else VELORA_OK.
velora_status read_sortformer_hparams(const gguf_context *ctx, SortformerHParams &hp);

// The encoder geometry as the FastConformer record its graph builders take.
fastconformer::EncoderHParams encoder_hparams(const SortformerHParams &hp);

// The diarizer's log-mel front end.
MelConfig diarizer_mel_config(const SortformerHParams &hp);

} // namespace sortformer
} // namespace velora
