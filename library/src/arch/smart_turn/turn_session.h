// The smart_turn turn session, the head graph and the preparation of a clip's window.
#pragma once

#include <cstdint>
#include <vector>

#include "arch.h"
#include "session.h"

struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace smart_turn {

class Model;

// Host buffers kept and reused from clip to clip; the compute context and scheduler are the core's.
class Session : public velora_turn_session {
  public:
    std::vector<float> window;     // max_audio_samples values
    std::vector<float> mel;        // band-major, as the front end returns it
    std::vector<float> mel_frames; // frame-major: the encoder input
};

// The head's named intermediates, kept for debug dumps.
struct HeadDumps {
    ggml_tensor *pool_weights = nullptr; // "head.pool_weights" (T_enc)
    ggml_tensor *pooled = nullptr;       // "head.pooled" (D)
    ggml_tensor *logit = nullptr;        // "head.logit" (1)
};

TurnInfo turn_info(const velora_model *model);
velora_turn_session *turn_new_session();
velora_status score_clip(velora_turn_session *session, const float *pcm, int64_t n, float *probability);

// The clip at the end of a window of `window_samples` zeros; with `normalize`, the whole window
// (padding included) to mean 0 and unit variance, the statistics in double precision.
void prepare_window(const float *pcm, int64_t n, int32_t window_samples, bool normalize, float eps,
                    std::vector<float> &window);

// The end-of-turn probability "head.prob" (1) from the encoder output (D, T_enc).
ggml_tensor *build_head(ggml_context *ctx, const Model &model, ggml_tensor *encoder_out, HeadDumps &dumps);

} // namespace smart_turn
} // namespace velora
