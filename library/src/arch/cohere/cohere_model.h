// The cohere model object, its loading hooks and the weight rewrites done at load.
#pragma once

#include "arch.h"
#include "arch/cohere/catalog.h"
#include "arch/cohere/hparams.h"
#include "common/transformer_decoder/encdec_model.h"

namespace velora {
namespace cohere {

extern const Arch arch;

class CohereModel : public transformer_decoder::EncDecModel {
  public:
    CohereModel();
    ~CohereModel() override;

    CohereHParams hparams;
    CohereWeights weights;
    ggml_context *q_bias_ctx = nullptr;
    ggml_backend_buffer_t q_bias_buffer = nullptr;
};

velora_status cohere_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status cohere_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, translation off, no timestamps, feature bit 3.
void apply_family_invariants(velora_model &model);

// Each block's batch norm folded into a scale and shift (on the plan's last backend).
velora_status fuse_batch_norm(CohereModel &model);
// Each block's query bias added into its pos_bias_u and pos_bias_v; the query bias is then dropped.
velora_status fuse_encoder_q_bias(CohereModel &model);
// F32 copies of the F16 pointwise-convolution weights when the primary backend is the CPU.
velora_status promote_conv_pw_to_f32_on_cpu(CohereModel &model);

} // namespace cohere
} // namespace velora
