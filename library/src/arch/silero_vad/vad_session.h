// The silero_vad scoring session and the voice-activity operations that drive it.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/silero_vad/hparams.h"
#include "session.h"

struct ggml_cgraph;
struct ggml_tensor;

namespace velora {
namespace silero_vad {

class Model;

// Frames scored per graph computation, and the smallest graph built.
constexpr int k_block_frames = 256;
constexpr int k_min_graph_frames = 4;

// Per-frame values collected while tensor dumps are on, written at the next reset.
struct DumpTrace {
    std::vector<float> stft_mag; // stft_frames x n_bins per frame
    std::vector<float> enc_out[k_encoder_layers];
    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> probs;
};

class Session : public velora_vad_session {
  public:
    ~Session() override = default;
    void on_scratch_released() override;

    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> audio_context;
    std::vector<float> window;
    std::vector<float> block_windows;  // graph frames x stft_frames x n_fft
    std::vector<float> block_gates_in; // graph frames x 4H
    std::vector<float> gates;          // 4H
    ggml_cgraph *graph = nullptr;
    ggml_tensor *windows_in = nullptr;
    ggml_tensor *stft_mag = nullptr;
    ggml_tensor *enc_out[k_encoder_layers] = {};
    ggml_tensor *gates_in = nullptr;
    int32_t graph_frames = 0;
    DumpTrace trace;
    int64_t traced_frames = 0;
};

int vad_frame_samples(const velora_model *model);
velora_vad_session *vad_new_session();
void vad_reset(velora_vad_session *session);
velora_status vad_score(velora_vad_session *session, const float *pcm, int64_t n_frames, float *probs);

// Cuts `frames` frames of pcm into their STFT windows (stft_frames x n_fft per frame), carrying the
// audio context from frame to frame.
void build_windows(Session &s, const HParams &hp, const float *pcm, int frames, std::vector<float> &out);

// Runs the encoder graph for `graph_frames` windows and keeps the first `real_frames` rows of LSTM
// input projections (4H each) in `out`: VELORA_OK, VELORA_ERR_OUT_OF_MEMORY (context, scheduler or graph
// allocation) or VELORA_ERR_BACKEND.
velora_status encode_block(Session &s, const Model &model, const std::vector<float> &windows, int graph_frames,
                           int real_frames, std::vector<float> &out);

// The host LSTM over a block's input projections, one probability per frame (nothing for m < 1).
void decode_block(Session &s, const Model &model, const float *gates_in, int m, float *probs);

} // namespace silero_vad
} // namespace velora
