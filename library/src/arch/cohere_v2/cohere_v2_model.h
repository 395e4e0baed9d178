// The cohere_v2 model object and its load hooks.
#pragma once

#include <optional>

#include "arch.h"
#include "arch/cohere_v2/catalog.h"
#include "arch/cohere_v2/hparams.h"
#include "arch/cohere_v2/text/text_processor.h"
#include "arch/cohere_v2/weight_prep.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace cohere_v2 {

extern const Arch arch;

class CohereV2Model : public velora_model {
  public:
    CohereV2Model();
    ~CohereV2Model() override;

    HParams hparams;
    // Handles only: the tensors belong to the contexts and prepared copies below, which must
    // outlive any graph built from them.
    Weights weights;
    TextProcessor text;
    ggml_context *weight_ctx = nullptr;
    BackendPlan backends;
    load_common::WeightStorage storage;
    PreparedTensors f32_copies;
    PreparedTensors batch_norm;
    ggml_context *pack_ctx = nullptr;
    // Describes the types as loaded, before F32 promotion; encoder_config reads it to choose the
    // depthwise convolution form.
    bool weights_quantized = false;
    // Empty until load_weights has run; encode_piece dereferences it without a check.
    std::optional<MelFrontend> mel;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

} // namespace cohere_v2
} // namespace velora
