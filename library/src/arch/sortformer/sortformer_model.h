// The sortformer model object and its loading hooks.
#pragma once

#include <optional>

#include "arch.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "common/fastconformer/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/sortformer_core/catalog.h"
#include "common/sortformer_core/hparams.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace sortformer {

extern const Arch arch;
extern const DiarizeOps k_diarize_ops;

class SortformerModel : public velora_model {
  public:
    // Sets arch, which the weight step and diarize_run compare before they cast a base pointer to
    // this class.
    SortformerModel();
    ~SortformerModel() override;

    // A diarizer has no vocabulary.
    const Tokenizer *tokenizer() const override { return nullptr; }

    SortformerHParams hparams;
    fastconformer::EncoderHParams encoder;
    fastconformer::EncoderWeights encoder_weights;
    SortformerWeights weights;
    ggml_context *weight_ctx = nullptr; // owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    // The context and buffer of the fused batch norm tensors, filled at the end of the weight step
    // and released by the destructor.
    ggml_context *bn_fold_ctx = nullptr;
    ggml_backend_buffer_t bn_fold_buffer = nullptr;
    // Empty until the weight step has bound every tensor; diarize_run refuses a model without it.
    std::optional<MelFrontend> mel;
};

// Must run before the weight step, which reads the hparams and encoder fields filled here.
velora_status sortformer_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status sortformer_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Slot 2 (diarize) with kind "SFDR", for a model.
bool sortformer_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind);

} // namespace sortformer
} // namespace velora
