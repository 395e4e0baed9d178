// The moonshine model object and its loading from a GGUF file.
#pragma once

#include "arch.h"
#include "arch/moonshine/catalog.h"
#include "arch/moonshine/hparams.h"
#include "backend_plan.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace moonshine {

extern const Arch arch;

class MoonshineModel : public velora_model {
  public:
    MoonshineModel();
    ~MoonshineModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context *weight_ctx = nullptr; // tensor metadata of every weight; owned
    BackendPlan plan;
    load_common::WeightStorage storage;
};

velora_status moonshine_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status moonshine_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The family's fixed capabilities and feature bits.
void apply_family_invariants(velora_model &model);

} // namespace moonshine
} // namespace velora
