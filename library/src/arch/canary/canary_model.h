// The canary model object, its loading hooks and the weight rewrites done at load.
#pragma once

#include "arch.h"
#include "arch/canary/catalog.h"
#include "arch/canary/hparams.h"
#include "common/transformer_decoder/encdec_model.h"

namespace velora {
namespace canary {

extern const Arch arch;

class CanaryModel : public transformer_decoder::EncDecModel {
  public:
    CanaryModel();

    CanaryHParams hparams;
    CanaryWeights weights;
};

velora_status canary_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status canary_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, translation on, no timestamps, feature bits 3 and 4 (punctuation switch).
void apply_family_invariants(velora_model &model);

// Each block's batch norm folded into a scale and shift (on the plan's last backend).
velora_status fuse_batch_norm(CanaryModel &model);
// F32 copies of the F16 pointwise-convolution weights when the primary backend is the CPU.
velora_status promote_conv_pw_to_f32_on_cpu(CanaryModel &model);

} // namespace canary
} // namespace velora
