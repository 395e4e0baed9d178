// The granite5_ctc model object and its loading hooks.
#pragma once

#include <optional>

#include "arch.h"
#include "arch/granite5_ctc/catalog.h"
#include "arch/granite5_ctc/hparams.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace granite5_ctc {

extern const Arch arch;

constexpr const char *k_default_variant = "granite-speech-5.0-470m-turboctc";

class Granite5CtcModel : public velora_model {
  public:
    Granite5CtcModel();
    ~Granite5CtcModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    Granite5CtcHParams hparams;
    Granite5CtcWeights weights;
    ggml_context *weight_ctx = nullptr; // owned, no data
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_fold_ctx = nullptr; // the folded batch norms
    ggml_backend_buffer_t bn_fold_buffer = nullptr;
    std::optional<MelFrontend> mel; // built by load_weights
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, no translation, no timestamps, feature bit 3; no role bits.
void apply_family_invariants(velora_model &model);

// Every block's batch norm folded into one scale and one shift per channel (epsilon 1e-5) on the last
// backend of the plan: 0, 4 or 7.
velora_status fuse_batch_norm(Granite5CtcModel &m);

} // namespace granite5_ctc
} // namespace velora
