// The gigaam model object and its loading hooks.
#pragma once

#include "arch.h"
#include "arch/gigaam/catalog.h"
#include "arch/gigaam/frontend.h"
#include "arch/gigaam/host_decoder.h"
#include "arch/gigaam/hparams.h"
#include "backend_plan.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace gigaam {

extern const Arch arch;

class GigaamModel : public velora_model {
  public:
    GigaamModel();
    ~GigaamModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    GigaamHParams hparams;
    GigaamWeights weights;
    ggml_context *weight_ctx = nullptr; // owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    GigaamMelFrontend mel;
    HostDecoderWeights host;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, no translation, token timestamps, feature bits 2 and 3.
void apply_family_invariants(velora_model &model);

} // namespace gigaam
} // namespace velora
