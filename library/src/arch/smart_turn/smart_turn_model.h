// The smart_turn model object: the whisper-style encoder and its front end, the end-of-turn head,
// the turn information it publishes, and the two GGUF load hooks.
#pragma once

#include <optional>

#include "arch.h"
#include "backend_plan.h"
#include "common/audio/frontend_keys.h"
#include "common/audio/mel.h"
#include "common/whisper_encoder/weights.h"
#include "model.h"
#include "weights.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace velora {
namespace smart_turn {

extern const Arch arch;
extern const TurnOps k_turn_ops;

constexpr const char *k_family = "smart_turn";
constexpr const char *k_default_variant = "smart-turn-v3.2";

// The head in catalogue order: attention pooling over the encoder frames, then the classifier.
struct HeadWeights {
    ggml_tensor *pool0_w = nullptr; // (D, pool_hidden)
    ggml_tensor *pool0_b = nullptr;
    ggml_tensor *pool2_w = nullptr; // (pool_hidden, 1)
    ggml_tensor *pool2_b = nullptr;
    ggml_tensor *cls0_w = nullptr; // (D, cls_hidden1)
    ggml_tensor *cls0_b = nullptr;
    ggml_tensor *cls1_w = nullptr; // layer-norm gain
    ggml_tensor *cls1_b = nullptr; // layer-norm offset
    ggml_tensor *cls4_w = nullptr; // (cls_hidden1, cls_hidden2)
    ggml_tensor *cls4_b = nullptr;
    ggml_tensor *cls6_w = nullptr; // (cls_hidden2, 1)
    ggml_tensor *cls6_b = nullptr;
};

class Model : public velora_model {
  public:
    Model();
    ~Model() override;

    whisper_encoder::EncoderHParams encoder;
    FrontendHParams frontend;
    int32_t max_audio_samples = 0; // the fixed analysis window
    float threshold = 0.5f;
    bool waveform_normalize = true;
    float waveform_normalize_eps = 0.0f;
    int32_t pool_hidden = 0;
    int32_t cls_hidden1 = 0;
    int32_t cls_hidden2 = 0;
    float head_norm_eps = 1e-5f;
    whisper_encoder::EncoderWeights weights;
    HeadWeights head;
    TurnInfo turn_info;
    ggml_context *weights_ctx = nullptr; // owned; tensor descriptions only
    BackendPlan plan;                    // declared before the storage: the weights go first
    load_common::WeightStorage storage;
    std::optional<MelFrontend> mel; // built by load_weights
    bool encoder_flash = false;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Reads the "stt.smart_turn." and "stt.frontend." keys into the model and checks them: 0, or the
// reader's status, or VELORA_ERR_GGUF_LOAD after an error line.
velora_status read_hparams(const gguf_context *gguf, Model &model);

// Takes the head widths from the file and binds the twelve head tensors: 0 or VELORA_ERR_GGUF_LOAD.
velora_status bind_head(ggml_context *ctx, Model &model);

} // namespace smart_turn
} // namespace velora
