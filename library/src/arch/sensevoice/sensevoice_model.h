// The sensevoice model object, its filter-bank front end with the file's CMVN, and the load hooks.
#pragma once

#include <optional>

#include "arch.h"
#include "arch/sensevoice/catalog.h"
#include "arch/sensevoice/hparams.h"
#include "backend_plan.h"
#include "common/audio/kaldi_fbank.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace sensevoice {

extern const Arch arch;

constexpr const char *k_default_variant = "sensevoice-small";
// The window the model was trained on; longer audio is warned about.
constexpr int64_t k_max_audio_ms = 30000;

class SenseVoiceModel : public velora_model {
  public:
    SenseVoiceModel();
    ~SenseVoiceModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context *weight_ctx = nullptr; // owned
    BackendPlan plan;                   // declared before the storage: the weights go first
    load_common::WeightStorage storage;
    std::optional<KaldiFbankFrontend> frontend; // built by load_weights
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, no translation, no timestamps, the ITN feature and the recognition bit.
void apply_family_invariants(velora_model &model);

} // namespace sensevoice
} // namespace velora
