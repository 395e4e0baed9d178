// The voxtral_realtime session: the kit's decoder caches and buffers, the delay scales, and the
// state of a live stream.
#pragma once

#include <cstdint>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/nn/causal_lm.h"
#include "velora.h"

namespace velora {
namespace voxtral_realtime {

// Positions of the decoder cache made with every session.
constexpr int32_t k_initial_kv = 2048;

// The per-layer feed-forward norms folded with the scales of one delay: "ada.scale_all"
// [decoder hidden, decoder layers] on the primary backend.
struct DelayScales {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor *scale_all = nullptr;
    std::vector<ggml_tensor *> columns; // layer i's column of scale_all, a view
    int32_t delay = -1;                 // -1: none computed
    void free();
};

// What one live stream keeps between passes.
struct StreamState {
    std::vector<float> pcm; // fed samples not yet dropped
    int32_t delay = -1;     // -1: not streaming
    int32_t interval_ms = -1;
    int64_t samples_at_last_pass = 0;
    causal_lm::KvCache ring;        // encoder keys and values, k_enc_ring positions, F32
    int32_t ring_slot = 0;          // next free slot
    int64_t ring_base = 0;          // stream position of slot 0
    int64_t enc_positions = 0;      // encoder frames produced (rotary positions)
    std::vector<float> conv0_cache; // the last two mel frames consumed, frame-major
    std::vector<float> conv1_cache; // the last first-convolution output frame
    int64_t mel_consumed = 0;
    int64_t samples_dropped = 0;
    int64_t rows_dropped = 0;      // audio-embedding rows removed from the front
    std::vector<float> embeddings; // rows of decoder hidden size
    int64_t tokens_produced = 0;
    bool prefilled = false;
    int64_t dec_pos = 0;
    int32_t last_token = 0;
    bool end_of_stream = false;
    std::vector<int32_t> generated;
    int64_t final_tokens = -1;         // -1: unknown
    std::vector<float> logits_prefill; // kept for dumps
    std::vector<float> logits_gen8;
    int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
};

class Session : public llm::AudioLlmSession {
  public:
    Session() = default;
    ~Session() override;

    DelayScales scales;
    StreamState stream;
};

// The init_context hook: 1 for a model of another family, 7 when the decoder cache cannot be made.
velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace voxtral_realtime
} // namespace velora
