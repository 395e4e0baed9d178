// The parakeet model object, its loading hooks and the weight rewrites done at load.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/catalog.h"
#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/hparams.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "common/sortformer_core/catalog.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace parakeet {

extern const Arch arch;

class ParakeetModel : public velora_model {
  public:
    ParakeetModel();
    ~ParakeetModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    ParakeetHParams hparams;
    std::optional<ParakeetHParams> local_variant; // chunked_limited_with_rc without length masking
    ParakeetWeights weights;
    ggml_context *weight_ctx = nullptr; // owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_fold_ctx = nullptr;
    ggml_backend_buffer_t bn_fold_buffer = nullptr;
    ggml_context *pw_f32_ctx = nullptr;
    ggml_backend_buffer_t pw_f32_buffer = nullptr;
    std::optional<MelFrontend> mel;
    HostDecoderWeights host;
    // The sortformer diarizer a file may embed, its folded batch norms and its front end.
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    ggml_context *diar_bn_ctx = nullptr;
    ggml_backend_buffer_t diar_bn_buffer = nullptr;
    std::optional<MelFrontend> diar_mel;
};

velora_status parakeet_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status parakeet_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, translation off, token timestamps, feature value 8.
void apply_family_invariants(velora_model &model);

// Dictionary locales that share a prompt id with a published language (or the auto id).
std::vector<std::string> prompt_language_aliases(const ParakeetHParams &hp, const velora_capabilities &caps);

// Folds each block's batch norm (fuse_conformer_bn_core) on the plan's last backend.
velora_status fuse_batch_norm(ParakeetModel &model);

// F32 copies of the F16 pointwise-convolution weights when the primary backend is the CPU.
velora_status promote_conv_pw_to_f32_on_cpu(ParakeetModel &model);

// The prompt id of a language (NULL or empty: the auto id, else the first dictionary index); -1.
int32_t resolve_prompt_id(const ParakeetHParams &hp, const char *language);

} // namespace parakeet
} // namespace velora
