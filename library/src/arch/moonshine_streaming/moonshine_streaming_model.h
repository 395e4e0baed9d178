// The moonshine_streaming model object and its loading from a GGUF file.
#pragma once

#include "arch.h"
#include "arch/moonshine_streaming/catalog.h"
#include "arch/moonshine_streaming/hparams.h"
#include "backend_plan.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace moonshine_streaming {

extern const Arch arch;

class MoonshineStreamingModel : public velora_model {
  public:
    MoonshineStreamingModel();
    ~MoonshineStreamingModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights weights;
    ggml_context *weight_ctx = nullptr; // tensor metadata of every weight; owned
    BackendPlan plan;
    load_common::WeightStorage storage;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The model of a session of this family that holds weights, or NULL (another family, no model, or
// a model loaded for its metadata only).
const MoonshineStreamingModel *loaded_model(const velora_session *s);

} // namespace moonshine_streaming
} // namespace velora
