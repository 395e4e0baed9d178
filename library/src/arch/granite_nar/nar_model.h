// The granite_speech_nar model object and its loading from a GGUF file.
#pragma once

#include <optional>

#include "arch.h"
#include "arch/granite_nar/catalog.h"
#include "arch/granite_nar/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"

namespace velora {
namespace granite_nar {

extern const Arch arch;

constexpr const char *k_default_variant = "granite-speech-nar";

class GraniteNarModel : public llm::AudioLlmModel {
  public:
    GraniteNarModel();
    ~GraniteNarModel() override;

    GraniteNarHParams hparams;
    GraniteNarWeights weights;
    ggml_context *bn_ctx = nullptr; // folded batch norms
    ggml_backend_buffer_t bn_buf = nullptr;
    std::optional<MelFrontend> mel; // built by load_weights
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

void apply_family_invariants(velora_model &model);

// The folded batch norms of every encoder block (scale and shift), on the model's last backend.
velora_status fuse_batch_norm(GraniteNarModel &m);

} // namespace granite_nar
} // namespace velora
